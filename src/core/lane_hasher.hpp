#pragma once
// Hashes many byte ranges of one open file in parallel, several per worker at
// once. Each worker owns the lanes of a multi-message SHA-256 kernel: it
// reads the next piece of every range in its lanes into per-lane buffers,
// compresses all lanes by their common count of whole blocks, finishes a
// range at its end with the single-message engine and gives the lane the next
// range. Ranges arrive in order through a window of bounded size and their
// digests leave in the same order, so memory does not grow with their number.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_access.hpp"
#include "sha256_kernels.hpp"
#include "thread_pool.hpp"

namespace vornak {

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

class LaneHasher {
public:
    // Receives every range's SHA-256 in the order the ranges were added. It
    // runs on a worker, never two at once; an exception from it fails the call.
    using DigestSink = std::function<void(uint64_t index, const ByteRange& range, const uint8_t digest[32])>;
    // The message of the error a range fails with when the file holds fewer
    // bytes than it (a read error counts as missing bytes). Runs on a worker.
    using FailureMessage = std::function<std::string(uint64_t index, const ByteRange& range)>;

    // Bytes read into a lane at a time: small enough that a piece is still in
    // the core's cache when the kernel hashes it, large enough that a read
    // costs little per byte.
    static constexpr size_t piece_size = 128 * 1024;
    // Ranges added but not yet passed to the sink, at most.
    static constexpr size_t window_size = 8192;

    // Starts `workers` threads hashing with up to `kernel.lanes` lanes each;
    // busy lanes go through whichever kernel of `rates`, no wider than
    // `kernel`, hashes that many fastest. `expected_ranges` (an estimate)
    // spreads the ranges over the workers: no worker fills more lanes than
    // its share. When a thread cannot start, the ones started are joined and
    // the thread-start error propagates.
    LaneHasher(const InputFile& file, unsigned int workers, uint64_t expected_ranges, DigestSink sink,
               FailureMessage failure, const Sha256MultiKernel& kernel = sha256_multi_kernel(),
               const std::vector<Sha256MultiKernelRate>& rates = sha256_multi_kernel_rates());

    // A call that did not finish() is failing: ranges in flight are dropped,
    // ranges still queued are never read, and the workers are joined.
    ~LaneHasher();

    LaneHasher(const LaneHasher&) = delete;
    LaneHasher& operator=(const LaneHasher&) = delete;

    // Queues the next range, waiting while the window is full. Once a range
    // has failed it throws that failure instead (see finish()).
    void add(const ByteRange& range);

    // Waits until every range added has gone to the sink. Throws the failure
    // of the first range, in the order added, that failed: every range before
    // a failed one runs to its end, ranges after it are dropped or never read.
    void finish();

private:
    struct Slot {
        ByteRange range;
        uint8_t digest[32];
        // The failure's message; the exception is made on the thread that
        // throws it, so no exception object is shared between threads.
        std::optional<std::string> failure;
        bool done = false;
    };
    struct Lane;

    void run_worker();
    void work();
    // Gives idle lanes the next ranges; waits only when no lane is busy.
    // False when the worker has nothing left to do.
    bool take_ranges(std::vector<Lane>& lanes, unsigned int& busy);
    void complete(uint64_t index, const uint8_t* digest, std::optional<std::string> failure);
    // Waits for the call's outcome after a failure, then throws it.
    void throw_failure(std::unique_lock<std::mutex>& lock);
    bool failing() const { return error_reached_ || worker_error_ || first_failure_.load() != no_failure; }

    static constexpr uint64_t no_failure = UINT64_MAX;

    const InputFile& file_;
    const DigestSink sink_;
    const FailureMessage failure_;
    const Sha256MultiKernel kernel_;
    // kernels_by_width_[r]: the kernel that r busy lanes go through, in as
    // many calls as they fill.
    std::vector<Sha256MultiKernel> kernels_by_width_;
    unsigned int lanes_per_worker_;

    std::mutex mutex_;
    std::condition_variable ranges_ready_;  // workers wait for ranges
    std::condition_variable progress_;      // add() and finish() wait for digests
    std::vector<Slot> slots_;
    uint64_t added_ = 0;
    uint64_t taken_ = 0;
    uint64_t emitted_ = 0;
    bool closed_ = false;
    bool finished_ = false;
    bool error_reached_ = false;  // emission stopped at a failed range
    std::exception_ptr worker_error_;
    std::atomic<bool> abandoned_{false};
    std::atomic<uint64_t> first_failure_{no_failure};

    // Last member: destroyed first, so its workers are joined while everything
    // they use is still there.
    std::optional<ThreadPool> pool_;
};

}  // namespace vornak

#pragma once
// Hashes many byte ranges of one open file in parallel, several per worker at
// once. Each worker owns the lanes of a multi-message SHA-256 kernel: it
// reads the next piece of every range in its lanes into per-lane buffers,
// compresses all lanes by their common count of whole blocks, finishes a
// range at its end with the single-message engine and gives the lane the next
// range. Ranges arrive in order through a window of bounded size and their
// digests leave in the same order, so memory does not grow with their number.
//
// Ranges are started longest first among those in the window. A range that
// would finish last in a group of lanes, where one lane gets a fraction of
// the kernel's rate, runs alone on a worker through the single-message kernel
// (two of them together where a two-message kernel beats it) when that
// shortens the call, while the others fill the lanes of the rest.
// Threads start once the ranges the caller expects are in; a caller that
// hands in one worker (useful_workers() for little work) has its ranges
// hashed on the calling thread, and so does one where no thread can start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "byte_range.hpp"
#include "call_poll.hpp"
#include "cpu_facts.hpp"
#include "file_access.hpp"
#include "sha256_kernels.hpp"
#include "worker_group.hpp"

namespace vornak {

class LaneHasher {
public:
    // Receives every range's SHA-256 in the order the ranges were added. It
    // runs on a worker or the calling thread, never two at once, and without
    // the hasher's lock held; an exception from it fails the call, and it is
    // not called again.
    using DigestSink = std::function<void(uint64_t index, const ByteRange& range, const uint8_t digest[32])>;
    // The message of the error a range fails with when the file holds fewer
    // bytes than it (a read error counts as missing bytes). Runs on a worker.
    using FailureMessage = std::function<std::string(uint64_t index, const ByteRange& range)>;

    // Buffer bytes per worker, shared by its lanes: small enough to stay in
    // the core's L2 cache until the kernel hashes it, large enough that a read
    // costs little per byte.
    static constexpr size_t worker_buffer = 1024 * 1024;
    // The most one lane reads at a time (a worker with a single lane).
    static constexpr size_t piece_size = 256 * 1024;
    // Ranges added but not yet passed to the sink, at most.
    static constexpr size_t window_size = 8192;
    // Below this much work per worker, a thread costs more than it saves:
    // 1 MiB through SHA extensions (nominally 1560 MB/s), about 0.7 ms, and
    // as much time through slower kernels. Starting and joining one takes
    // about 60 us on an idle 2-core Xeon, where two threads gain from about
    // 300 KB; on loaded cores a woken thread can wait milliseconds for a CPU,
    // while the calling thread is already running, hence the margin.
    static constexpr uint64_t bytes_per_worker = 1024 * 1024;
    static constexpr double bytes_per_worker_rate = 1560e6;
    // Queued bytes at which threads start before the caller has added all it
    // expects (once a few milliseconds have passed), so that hashing
    // overlaps a caller that finds its ranges slowly.
    static constexpr uint64_t early_start_bytes = 16 * 1024 * 1024;

    // How many workers `ranges` ranges of `bytes` bytes in all can keep busy:
    // callers pass it to worker_count(), which then reads no CPU quota for
    // work one worker does best. The work is timed by the plan's nominal
    // rates: without SHA extensions a few ranges take several times longer.
    static uint64_t useful_workers(uint64_t ranges, uint64_t bytes, const Sha256Plan& plan);

    // Hashes with up to `workers` threads and up to `plan.widest.lanes` lanes
    // each; `expected_ranges` (an estimate) spreads the ranges over them.
    // With one worker the ranges are hashed on the calling thread, in
    // finish() or when the window fills, unless early_start_bytes wait for a
    // thread. Threads the system refuses are done without. `poll` runs on the
    // calling thread while add() and finish() wait and between pieces of work
    // done on it; when it throws, the workers stop and that exception leaves.
    LaneHasher(const InputFile& file, unsigned int workers, uint64_t expected_ranges, DigestSink sink,
               FailureMessage failure, const PollHook& poll, const Sha256Plan& plan);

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

    // Worker threads started so far (0 while the work runs on the calling thread).
    unsigned int threads() const { return threads_.running(); }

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
    class Worker;

    void start_threads(std::unique_lock<std::mutex>& lock, unsigned int count);
    // Hashes what is queued on the calling thread until nothing is left.
    void run_here(std::unique_lock<std::mutex>& lock);
    void run_worker();
    void record_worker_error(std::exception_ptr error);
    // Waits on progress_ until `done`, polling the caller's hook meanwhile.
    template <class Done>
    void wait_for_progress(std::unique_lock<std::mutex>& lock, Done done);
    void abandon(std::unique_lock<std::mutex>& lock);
    // Runs the caller's hook with `unlocked` released; when the hook throws,
    // the workers are told to stop and its exception leaves with the lock held.
    void poll_caller(std::unique_lock<std::mutex>& unlocked);
    // Whether a queued range waits to start (none after a failed one).
    bool can_take() const { return !queued_.empty(); }
    // Drops the queued ranges after a failed one: they are never read.
    void drop_queued_after(uint64_t failed);
    // The next range for an idle lane, longest first (requires can_take()).
    std::pair<uint64_t, ByteRange> take_longest();
    // How many of the longest queued ranges should run alone, the longest
    // being of `length` bytes (0: none).
    size_t alone_count(uint64_t length) const;
    // The bytes a worker with lanes to fill may take: its part of the queued
    // bytes and of what the workers hashing alone have left, weighed by rate.
    uint64_t share_of_work() const;
    // One lane's part of the multi-message rate, in a full group.
    double lane_rate() const { return plan_.widest_rate / plan_.widest.lanes; }
    // Two messages together, through the kernel the plan has for two lanes:
    // its nominal rate (MB/s) is over all its lanes, of which two are busy,
    // and a one-lane kernel runs twice.
    double pair_rate() const {
        if (plan_.by_width.size() <= 2) return plan_.single_rate;
        const Sha256MultiKernel& kernel = plan_.by_width[2];
        return kernel.nominal_rate * 1e6 * (kernel.lanes >= 2 ? 2.0 / kernel.lanes : 1.0);
    }
    // Threads not busy with one range alone, at least 1.
    unsigned int free_workers() const { return std::max(1u, running_ - alone_workers_); }
    // The threads worth starting for the ranges added so far.
    unsigned int workers_for_added() const;
    void complete(uint64_t index, const uint8_t* digest, std::optional<std::string> failure, bool was_long);
    // Whether a range is longer than a lane's even share of the call's bytes:
    // in a full group it would still run when the others were done, so such
    // ranges are spread evenly over the workers...
    bool is_long(uint64_t length) const;
    // ...each holding at most this many of those queued or in lanes.
    unsigned int long_share() const;
    void grow_window();
    // Waits for the call's outcome after a failure, then throws it.
    void throw_failure(std::unique_lock<std::mutex>& lock);
    bool failing() const { return error_reached_ || worker_error_ || first_failure_ != no_failure; }

    static constexpr uint64_t no_failure = UINT64_MAX;

    const InputFile& file_;
    const DigestSink sink_;
    const FailureMessage failure_;
    const PollHook poll_;
    const Sha256Plan plan_;
    const unsigned int workers_;
    const uint64_t expected_ranges_;
    unsigned int lanes_per_worker_;

    std::mutex mutex_;
    std::condition_variable ranges_ready_;  // workers wait for ranges
    std::condition_variable progress_;      // add() and finish() wait for digests
    // Everything below is guarded by mutex_; the atomics are also read
    // without it, as hints that let a worker drop work early.
    std::vector<Slot> slots_;  // ring of added_ - emitted_ ranges, index % size
    // Added ranges not yet taken, as a heap of (length, index): longest first,
    // the earlier of equals first.
    std::vector<std::pair<uint64_t, uint64_t>> queued_;
    uint64_t queued_bytes_ = 0;
    uint64_t added_bytes_ = 0;
    uint64_t added_ = 0;
    std::chrono::steady_clock::time_point first_added_;
    uint64_t emitted_ = 0;
    bool started_ = false;  // threads were started, or could not be
    unsigned int running_ = 0;        // threads started
    unsigned int alone_workers_ = 0;  // threads hashing one range alone
    unsigned int long_held_ = 0;      // long ranges in shared lanes (is_long)
    uint64_t alone_left_ = 0;         // bytes the threads hashing alone have left
    std::vector<double> tails_;       // per worker: Worker::tail_time() at its last step
    bool closed_ = false;
    bool finished_ = false;
    bool error_reached_ = false;  // emission stopped at a failed range
    bool emitting_ = false;       // a thread is passing digests to the sink
    std::exception_ptr worker_error_;
    std::atomic<bool> abandoned_{false};
    std::atomic<uint64_t> first_failure_{no_failure};

    // Last member: joined before anything the threads use goes away.
    WorkerGroup threads_;
};

// The threads a call spreads `ranges` ranges of `bytes` bytes in all over: as
// many as the work keeps busy (LaneHasher::useful_workers) and the CPUs
// allow, and no more than `requested` when it is positive.
inline unsigned int workers_for_ranges(const CpuFacts& cpu, uint64_t ranges, uint64_t bytes, int requested = 0) {
    return cpu.workers(LaneHasher::useful_workers(ranges, bytes, cpu.plan()), requested);
}

}  // namespace vornak

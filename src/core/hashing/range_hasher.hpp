#pragma once
// Hashes an ordered list of byte ranges, read from the call's one open file
// or from memory the caller holds, in the lanes of the plan's kernels,
// spread over a group of workers, and hands their digests back in the order
// the ranges came. Ranges arrive through a window of bounded size, so memory
// does not grow with their number.
//
// Which ranges run alone and how many lanes a worker fills come from
// plan_schedule(), once, over the ranges in hand, when the threads start
// with every range the caller expects added (or when the calling thread
// hashes them all: with one worker, or where no thread can start). A caller
// that finds its ranges as it goes (the chunker) has threads start before
// that; its ranges then share the lanes, the longest waiting first. Ranges
// in memory are hashed by the calling thread beside the threads.
//
// Short ranges may come many to a span (add_span()): one read brings the
// span into memory and a worker's lanes hash its ranges side by side from
// there, their digests encoded on that worker and handed over span by span.
// Taken one range at a time, every range of a few KiB would cost a read, a
// queue entry and a handover, more than its hashing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hashing/cpu_facts.hpp"
#include "hashing/range_schedule.hpp"
#include "platform/byte_range.hpp"
#include "platform/call_poll.hpp"
#include "platform/file_access.hpp"
#include "platform/tuning.hpp"
#include "platform/worker_group.hpp"
#include "sha256/sha256_kernels.hpp"
#include "sha256/sha256_lanes.hpp"

namespace vornak {

// Where the ranges' bytes are: the call's open file, or a buffer the caller
// holds (range offsets then count from its start) until the hasher is gone.
struct RangeSource {
    RangeSource(const InputFile& in_file) : file(&in_file) {}
    RangeSource(const uint8_t* in_memory) : memory(in_memory) {}
    const InputFile* file = nullptr;
    const uint8_t* memory = nullptr;
};

// Ranges of at most tuning::longest_span_range are hashed in spans of
// tuning::span_bytes. Bounds a span's digests and their encoding however short the ranges.
inline constexpr uint64_t most_span_ranges = 16384;

// How a hasher's spans are hashed and handed over.
struct RangeSpans {
    // Range `index` of the call's numbering (see RangeHasher::add_span()).
    std::function<ByteRange(uint64_t index)> range;
    // Turns `count` digests of a span into what `sink` takes (appended to
    // `out`, which comes empty); runs on the worker that hashed them.
    std::function<void(const Sha256Digest* digests, uint64_t count, std::vector<char>& out)> encode;
    // Receives each span's encoded digests in the order of the call's
    // ranges, as the digest sink receives a range's digest.
    std::function<void(uint64_t first, uint64_t count, const std::vector<char>& encoded)> sink;
    uint64_t most_bytes = 0;  // of any span
};

class RangeHasher {
public:
    // Receives every range's SHA-256 in the order the ranges were added,
    // with its index in that order (a span's ranges count among them). It
    // runs on a worker or the calling thread, never two at once, and without
    // the hasher's lock held; an exception from it fails the call, and it is
    // not called again.
    using DigestSink = std::function<void(uint64_t index, const ByteRange& range, const uint8_t digest[32])>;
    // The message of the error a range fails with when the file holds fewer
    // bytes than it (a read error counts as missing bytes). Runs on a worker.
    using FailureMessage = std::function<std::string(uint64_t index, const ByteRange& range)>;

    // Ranges added but not yet passed to the sink, at most.
    static constexpr size_t window_size = 8192;
    // A worker reads into tuning::worker_buffer, shared by its lanes, a lane
    // at most tuning::cached_piece at a time. Below tuning::bytes_per_worker
    // of work per worker (at the SHA extensions' nominal rate, as much time
    // through slower kernels) a thread costs more than it saves: on loaded
    // cores a woken thread can wait milliseconds for a CPU, while the calling
    // thread is already running. Threads start before the caller has added
    // all it expects once tuning::early_start_bytes are queued, so that
    // hashing overlaps a caller that finds its ranges slowly.

    // How many workers `ranges` ranges of `bytes` bytes in all can keep busy,
    // by the plan's nominal rates: without SHA extensions a few ranges take
    // several times longer.
    static uint64_t useful_workers(uint64_t ranges, uint64_t bytes, const Sha256Plan& plan);

    // Hashes with up to `workers` workers and up to `plan.widest.lanes`
    // lanes each; `expected_ranges` (an estimate of the calls to add() and
    // add_span()) spreads the ranges over them. Threads the system refuses
    // are done without. `poll` runs on the calling thread while add() and
    // finish() wait and between pieces of work done on it; when it throws,
    // the workers stop and that exception leaves. `spans` (which must
    // outlive the hasher) is needed only for add_span().
    RangeHasher(RangeSource source, unsigned int workers, uint64_t expected_ranges, DigestSink sink,
                FailureMessage failure, const PollHook& poll, const Sha256Plan& plan,
                const RangeSpans* spans = nullptr);

    // A call that did not finish() is failing: ranges in flight are dropped,
    // ranges still queued are never read, and the workers are joined.
    ~RangeHasher();

    RangeHasher(const RangeHasher&) = delete;
    RangeHasher& operator=(const RangeHasher&) = delete;

    // Queues the next range, waiting while the window is full. Once a range
    // has failed it throws that failure instead (see finish()).
    void add(const ByteRange& range) { add_job(range, 0); }
    // Queues the next `count` ranges (spans.range() of their indices), all
    // within `bytes`, at most spans.most_bytes long: read at once and
    // hashed together, their digests go to spans.sink. As add() otherwise.
    void add_span(const ByteRange& bytes, uint64_t count) { add_job(bytes, count); }

    // Takes no more ranges: plans those added, counting `helpers` threads
    // that will help (see help()), and starts the threads, so that helpers
    // coming before finish() take only their part.
    void close(unsigned int helpers);

    // Waits until every range added has gone to the sink. Throws the failure
    // of the first range, in the order added, that failed: every range before
    // a failed one runs to its end, ranges after it are dropped or never read.
    void finish();

    // Hashes ranges on the calling thread, one of the caller's own that is
    // done with its other work, until none is left to take; finish() waits
    // for it, and so does the hasher before it goes. Runs no poll hook.
    void help();

    // Worker threads started so far (0 while the work runs on the calling thread).
    unsigned int threads() const { return threads_.running(); }

private:
    // A range added, or a span (span_ranges > 0).
    struct Slot {
        ByteRange range;
        uint64_t first = 0;  // the index of its (first) range
        uint64_t span_ranges = 0;
        uint8_t digest[32];
        std::vector<char> encoded;  // a span's
        // The failure's message; the exception is made on the thread that
        // throws it, so no exception object is shared between threads.
        std::optional<std::string> failure;
        bool done = false;
    };
    class Worker;

    void add_job(const ByteRange& bytes, uint64_t span_ranges);
    // No room in the window for a job of `span_ranges` (0: a range): the
    // window is full, or a span would take the ranges of the spans held past
    // window_span_ranges (a span alone always fits).
    bool window_full(uint64_t span_ranges) const {
        return added_ - emitted_ == slots_.size() ||
               (span_ranges > 0 && span_ranges_held_ > 0 && span_ranges_held_ + span_ranges > window_span_ranges);
    }
    // Plans what is queued and starts the threads; `lock` is released meanwhile.
    void start_threads(unsigned int count, std::unique_lock<std::mutex>& lock);
    void close(unsigned int helpers, std::unique_lock<std::mutex>& lock);
    // Orders the ranges not yet taken by plan_schedule(), over `workers`.
    void plan_queued(unsigned int workers);
    // Runs a worker on this thread until it has nothing left to do: one of
    // the hasher's threads (which waits for ranges), or the calling thread or
    // a helper (which never waits). With `polling` (the calling thread's
    // lock, released), the poll hook runs between steps.
    void run_worker(bool on_caller, unsigned int lanes, std::unique_lock<std::mutex>* polling);
    // Hashes on the calling thread until nothing is left to take.
    void work_here(std::unique_lock<std::mutex>& lock);
    void record_worker_error(std::exception_ptr error);
    // Waits on changed_ until `done`, polling the caller's hook meanwhile.
    template <class Done>
    void wait_for_progress(std::unique_lock<std::mutex>& lock, Done done);
    void abandon(std::unique_lock<std::mutex>& lock);
    // Runs the caller's hook with `unlocked` released; when the hook throws,
    // the workers are told to stop and its exception leaves with the lock held.
    void poll_caller(std::unique_lock<std::mutex>& unlocked);
    bool can_take() const { return alone_taken_ < alone_.size() || !queued_.empty(); }
    // Whether the calling thread hashes beside the threads once it has added
    // its ranges. Ranges in memory are a short call's (a file of a few MiB
    // held whole), where the threads' wake-up is the cost, and the caller
    // starts at once. Ranges of a file, spans among them, are a long call's:
    // after an idle spell the scheduler can leave a new thread on its
    // parent's core for milliseconds, and a parent that kept hashing would
    // share it, so the caller only waits.
    bool caller_hashes() const { return source_.memory != nullptr; }
    // The threads worth starting for the ranges added so far.
    unsigned int workers_for_added() const;
    // Job `index` is hashed (or failed): a range's digest, or a span's
    // encoded digests, which it takes and leaves a spare buffer in place of.
    void complete(uint64_t index, const uint8_t* digest, std::vector<char>* encoded,
                  std::optional<std::string> failure);
    // Hands the finished jobs at the head of the window to the sinks, in order.
    void emit(std::unique_lock<std::mutex>& lock);
    void grow_window();
    // Waits for the call's outcome after a failure, then throws it.
    void throw_failure(std::unique_lock<std::mutex>& lock);
    bool failing() const { return error_reached_ || worker_error_ || first_failure_ != no_failure; }
    const ByteRange& range_of(uint64_t index) const { return slots_[index % slots_.size()].range; }

    static constexpr uint64_t no_failure = UINT64_MAX;
    // The ranges of spans in the window at most: their encoded digests
    // (64 hex digits each, at most) then stay within 8 MiB.
    static constexpr uint64_t window_span_ranges = 128 * 1024;

    const RangeSource source_;
    const DigestSink sink_;
    const FailureMessage failure_;
    const PollHook poll_;
    const Sha256Plan plan_;
    const unsigned int workers_;
    const uint64_t expected_ranges_;
    const RangeSpans* const spans_;
    // Spans are taken in the order added, so one window serves them all; it
    // ends where the file does (the kernel tells nothing past it).
    std::optional<ReadWindow> spans_ahead_;

    std::mutex mutex_;
    // Threads wait for ranges, add() and finish() for digests: never both at
    // once but for idle threads while the caller waits for room in the
    // window, which rarely happens with ranges still queued.
    std::condition_variable changed_;
    // Everything below is guarded by mutex_; the atomics are also read
    // without it, as hints that let a worker drop work early.
    std::vector<Slot> slots_;  // ring of added_ - emitted_ ranges, index % size
    // The schedule: set once when it is planned, then only taken from.
    unsigned int lanes_per_worker_ = 1;
    // Ranges found live take their share of the bytes from those queued,
    // and none of the other limits.
    uint64_t share_bytes_ = UINT64_MAX;
    uint64_t long_above_ = UINT64_MAX;
    unsigned int most_long_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> alone_;  // range indices
    size_t alone_taken_ = 0;
    std::deque<uint64_t> queued_;  // ranges to share the lanes, in the order taken
    bool planned_ = false;
    uint64_t queued_bytes_ = 0;  // of ranges added and not yet taken
    uint64_t added_ = 0;       // jobs
    uint64_t next_index_ = 0;  // of the next range added
    uint64_t span_ranges_held_ = 0;  // in the window
    std::optional<uint64_t> waiting_to_add_;  // the job add() waits for room for (see window_full())
    std::chrono::steady_clock::time_point first_added_;
    // When the calling thread last ran the poll hook (the call's start
    // before that); only the calling thread reads or sets it.
    std::chrono::steady_clock::time_point last_poll_ = std::chrono::steady_clock::now();
    uint64_t emitted_ = 0;
    bool started_ = false;  // threads were started, or could not be
    unsigned int running_ = 0;  // threads started
    unsigned int helpers_ = 0;  // threads in help()
    unsigned int helpers_expected_ = 0;  // counted by the schedule (close())
    std::vector<std::vector<char>> spare_encoded_;  // spans' buffers to reuse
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
// many as the work keeps busy (RangeHasher::useful_workers) and the CPUs
// allow, and no more than `requested` when it is positive.
inline unsigned int workers_for_ranges(const CpuFacts& cpu, uint64_t ranges, uint64_t bytes, int requested = 0) {
    return cpu.workers(RangeHasher::useful_workers(ranges, bytes, cpu.plan()), requested);
}

// digests[i] becomes the SHA-256 of ranges[i] of `data` (which holds them
// all); `digests` is as long as `ranges`. Up to `workers` workers share the
// ranges, the calling thread one of them. `poll` runs on the calling thread
// between its kernel calls; when it throws, the workers stop and that
// exception leaves.
void hash_ranges_in_memory(const uint8_t* data, std::span<const ByteRange> ranges, std::span<Sha256Digest> digests,
                           const PollHook& poll, const Sha256Plan& plan, unsigned int workers = 1);

}  // namespace vornak

#pragma once
// Searches the segments of a file for content-cut candidates on worker
// threads and hands the results to the calling thread in file order. The
// workers run ahead of the caller by a bounded window of segments, so memory
// does not grow with the file.
//
// It may also keep the bytes it searched, for the caller to hash in place:
// each segment's bytes stay in its slot after the search, the caller keeps
// the chunks that lie wholly in the segment it is at (the one that crosses
// into it from the segment before, once read in front of it), and the slot
// takes no other segment until every chunk kept there is released. Those
// bytes are then read from the file once.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "byte_range.hpp"
#include "call_poll.hpp"
#include "segment_cut_search.hpp"
#include "worker_group.hpp"

namespace vornak {

class CandidatePipeline {
public:
    // Segment i is bytes [ends[i - 1], ends[i]) (the first begins at 0).
    // With `workers` 0 the caller searches each segment itself when it asks
    // for it, and no thread starts; so it does where no thread can start.
    // `read` and `poll` must outlive the pipeline; `poll` runs on the
    // calling thread while it waits. Segments
    // marked in `skipped` come out with no candidates and all their data.
    // With `keep_bytes`, segments' bytes are kept for keep() where workers
    // search (a caller searching alone has one slot, refilled at once).
    CandidatePipeline(const ReadAt& read, uint64_t mask, std::vector<uint64_t> ends, unsigned int workers,
                      const GearScanKernel& kernel, const PollHook& poll, std::vector<bool> skipped = {},
                      bool keep_bytes = false);
    // Stops the workers (each finishes the segment in hand) and joins them.
    ~CandidatePipeline();

    CandidatePipeline(const CandidatePipeline&) = delete;
    CandidatePipeline& operator=(const CandidatePipeline&) = delete;

    size_t segments() const { return ends_.size(); }

    // The next segment in file order, valid until the next call; rethrows the
    // error its read met. At most segments() calls.
    const SegmentCandidates& next();
    // Runs on the calling thread as next() begins, before it may wait: for a
    // caller to pass on what it kept of the segments before, whose slots the
    // next one may need.
    void on_next(std::function<void()> hook) { on_next_ = std::move(hook); }

    // Whether the segment last returned by next() holds all of `range`'s
    // bytes in memory (never unless it keeps them).
    bool holds(const ByteRange& range) const;
    // For a range that ends in that segment and begins at most front_room
    // bytes before it (the chunk across the segments' boundary): reads the
    // bytes before the segment into the room in front of its own, on this
    // thread. True when the segment then holds the range; false when the
    // range does not fit there or the read fell short or failed, which the
    // caller leaves to a route that reports it.
    bool read_in_front(const ByteRange& range);
    // The bytes of `range` (which that segment holds), kept there until
    // release() of the segment (current()) as often as it was kept.
    const uint8_t* keep(const ByteRange& range);
    size_t current() const { return next_ - 1; }
    // A chunk kept in segment `index` is no longer needed; from any thread.
    void release(size_t index);

private:
    struct Slot {
        SegmentCandidates candidates;
        std::exception_ptr error;
        bool ready = false;
        // Kept bytes: the segment's (from front_room + gear_scan_lead_in
        // on), how many bytes before its start read_in_front() has added,
        // and how many chunks are kept there.
        uint8_t* bytes = nullptr;
        uint64_t front = 0;
        size_t kept = 0;
    };

    // Room kept before each in-place segment's bytes for the chunk that
    // crosses into it from the segment before: without it that chunk (some
    // 6% of the bytes with 16K/64K/256K chunks) was read a second time and
    // hashed on its own, at the one-message rate, while the lanes hash the
    // others several at once.
    static constexpr uint64_t front_room = 256 * 1024;

    uint64_t begin_of(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
    // Where the current segment's slot keeps the byte at file offset `offset`.
    uint64_t offset_in_slot(uint64_t offset) const;
    bool is_skipped(size_t i) const { return i < skipped_.size() && skipped_[i]; }
    uint64_t longest_segment() const;
    // Fills `slot` with segment `index`: searched, or passed over.
    void search(SegmentSearcher& searcher, size_t index, Slot& slot) const;
    bool slot_free(size_t index) const {
        return index < released_ + slots_.size() && slots_[index % slots_.size()].kept == 0;
    }
    void work();

    const ReadAt& read_;
    const uint64_t mask_;
    const GearScanKernel kernel_;
    const std::vector<uint64_t> ends_;
    const std::vector<bool> skipped_;
    const PollHook& poll_;
    bool keep_bytes_;  // set before any worker starts
    // The kept bytes of every slot, in one block allocated by the calling
    // thread: one allocation the allocator can hand back again call after
    // call, where a slot's own, made on the worker, came fresh from the
    // system more often than not, and reading into fresh pages costs a
    // page fault every 4 KiB.
    std::unique_ptr<uint8_t[]> kept_bytes_;
    std::function<void()> on_next_;
    std::optional<SegmentSearcher> own_searcher_;  // when the caller searches

    std::mutex mutex_;
    std::condition_variable space_;  // workers wait for a free slot
    std::condition_variable caller_;  // the caller waits for its segment
    std::vector<Slot> slots_;
    size_t next_ = 0;      // the segment the caller asks for next (caller only)
    size_t taken_ = 0;     // segments handed to workers
    size_t released_ = 0;  // segments the caller is done with
    bool stopping_ = false;

    // Last member: destroyed first, so its workers are joined while everything
    // they use is still there.
    WorkerGroup workers_;
};

}  // namespace vornak

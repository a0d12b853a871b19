#pragma once
// Searches the segments of a file for content-cut candidates on worker
// threads and hands the results to the calling thread in file order. The
// workers run ahead of the caller by a bounded window of segments, so memory
// does not grow with the file.
//
// Given a hashing plan, the pipeline also hashes in place: each segment's
// bytes stay in its slot after the search, the caller names the chunks that
// lie wholly in the segment it is at (the one that crosses into it from the
// segment before, once read in front of it), and once it moves on the
// workers hash them from there, before the slot takes another segment.
// Those bytes are then read from the file once.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chunking/segment_cut_search.hpp"
#include "platform/byte_range.hpp"
#include "platform/call_poll.hpp"
#include "platform/tuning.hpp"
#include "platform/worker_group.hpp"
#include "sha256/sha256_kernels.hpp"
#include "sha256/sha256_lanes.hpp"

namespace vornak {

class CandidatePipeline {
public:
    // Segment i is bytes [ends[i - 1], ends[i]) (the first begins at 0).
    // With `workers` 0 the caller searches each segment itself when it asks
    // for it, and no thread starts; so it does where no thread can start. `read` and `poll` must outlive the
    // pipeline; `poll` runs on the calling thread while it waits. Segments
    // marked in `skipped` come out with no candidates and all their data.
    // With `in_place` (which must outlive the pipeline), segments' bytes are
    // kept for hash_in_place().
    CandidatePipeline(const ReadAt& read, uint64_t mask, std::vector<uint64_t> ends, unsigned int workers,
                      const GearScanKernel& kernel, const PollHook& poll, std::vector<bool> skipped = {},
                      const Sha256Plan* in_place = nullptr);
    // Stops the workers (each finishes the segment in hand) and joins them.
    ~CandidatePipeline();

    CandidatePipeline(const CandidatePipeline&) = delete;
    CandidatePipeline& operator=(const CandidatePipeline&) = delete;

    size_t segments() const { return ends_.size(); }

    // The next segment in file order, valid until the next call; rethrows the
    // error its read met. At most segments() calls.
    const SegmentCandidates& next();

    // Whether the segment last returned by next() holds all of `range`'s
    // bytes in memory (never without an in-place plan).
    bool holds(const ByteRange& range) const;
    // For a range that ends in that segment and begins at most front_room
    // bytes before it (the chunk across the segments' boundary): reads the
    // bytes before the segment into the room in front of its own, on this
    // thread. True when the segment then holds the range; false when the
    // range does not fit there or the read fell short or failed, which the
    // caller leaves to a route that reports it.
    bool read_in_front(const ByteRange& range);
    // Has `range` (which that segment holds) hashed into `digest`, which
    // must stay in place until finish_in_place() returns or the pipeline is
    // gone. The hashing runs once the caller has moved past the segment.
    void hash_in_place(const ByteRange& range, Sha256Digest& digest);
    // Hands over the ranges of the segment the caller is at and waits until
    // every range has been hashed, polling meanwhile; rethrows a failure of
    // the hashing itself (memory). No next() after it.
    void finish_in_place();

private:
    struct Slot {
        SegmentCandidates candidates;
        std::exception_ptr error;
        bool ready = false;
        // In place: the segment's bytes (from front_room + gear_scan_lead_in
        // on), how many bytes before its start read_in_front() has added,
        // the ranges to hash (offsets into `bytes`) and their digests'
        // places, and whether a worker has them to hash.
        uint8_t* bytes = nullptr;
        uint64_t front = 0;
        std::vector<ByteRange> to_hash;
        std::vector<Sha256Digest*> digests;
        bool hashing = false;
        size_t unhashed = 0;  // ranges a worker has yet to finish
    };

    // Room kept before each in-place segment's bytes for the chunk that
    // crosses into it from the segment before: without it that chunk (some
    // 6% of the bytes with 16K/64K/256K chunks) was read a second time and
    // hashed on its own, at the one-message rate, while the lanes hash the
    // others several at once.
    static constexpr uint64_t front_room = tuning::in_place_front_room;

    uint64_t begin_of(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
    // Where the current segment's slot keeps the byte at file offset `offset`.
    uint64_t offset_in_slot(uint64_t offset) const;
    bool is_skipped(size_t i) const { return i < skipped_.size() && skipped_[i]; }
    uint64_t longest_segment() const;
    // Fills `slot` with segment `index`: searched, or passed over.
    void search(SegmentSearcher& searcher, size_t index, Slot& slot) const;
    // Searches segment `index` into its slot (on a worker, or on the caller
    // for a segment no worker took), a failure kept there, and wakes the
    // caller if it waits for that segment.
    void search_into_slot(SegmentSearcher& searcher, size_t index);
    // A worker's share of the hashing of the segments handed over: its lanes
    // take ranges from one segment after another as they free up.
    struct WorkerHashing;
    // Starts ranges in free lanes while any are left, taking waiting
    // segments from to_hash_ as needed.
    void fill(WorkerHashing& hashing);
    // A range of segment `tag >> 32` is hashed: its digest goes to its place.
    void range_hashed(uint64_t tag, const uint8_t* digest);
    // One range of segment `index` is hashed; its slot is freed after the last.
    void segment_range_done(size_t index);
    // Hashes every segment handed over, on this thread: the caller's, where
    // no worker runs.
    void hash_here();
    // Under the lock: gives the ranges of segment `index`, which the caller
    // has moved past, to the workers (a worker-less caller hashes them itself).
    void hand_over(size_t index);
    // In place: points the first `slots` slots at their part of one block
    // of kept bytes (see kept_bytes_), the block before freed.
    void keep_bytes_for(size_t slots);
    bool slot_free(size_t index) const {
        return index < released_ + slots_.size() && !slots_[index % slots_.size()].hashing;
    }
    void work();

    const ReadAt& read_;
    const uint64_t mask_;
    const GearScanKernel kernel_;
    const std::vector<uint64_t> ends_;
    const std::vector<bool> skipped_;
    const PollHook& poll_;
    const Sha256Plan* const in_place_;
    // In place, the kept bytes of every slot, in one block the calling
    // thread allocates before the workers start: the allocator hands it back
    // call after call, where a slot's own, allocated on a worker, came fresh
    // from the system more often than not, and reading into fresh pages
    // faults every 4 KiB.
    std::unique_ptr<uint8_t[]> kept_bytes_;
    // No worker runs: the caller searches every segment itself.
    bool workerless_ = false;
    // The caller's searcher: for every segment where no worker runs, else
    // for those it finds no worker has taken.
    std::optional<SegmentSearcher> caller_searcher_;

    std::mutex mutex_;
    std::condition_variable space_;  // workers wait for a free slot
    // The caller waits for its segment, and at the end for the last ranges.
    std::condition_variable caller_;
    std::vector<Slot> slots_;
    size_t next_ = 0;      // the segment the caller asks for next (caller only)
    size_t taken_ = 0;     // segments handed to workers
    size_t released_ = 0;  // segments the caller is done with
    bool stopping_ = false;
    // In place: segments whose ranges wait for a worker, in file order; how
    // many are handed over and not yet hashed; whether the caller will hand
    // over no more; and the first failure of the hashing.
    std::deque<size_t> to_hash_;
    size_t hashing_ = 0;
    bool all_handed_over_ = false;
    std::exception_ptr hash_error_;

    // Last member: destroyed first, so its workers are joined while everything
    // they use is still there.
    WorkerGroup workers_;
};

}  // namespace vornak

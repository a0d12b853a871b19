#pragma once
// Searches the segments of a file for content-cut candidates on worker
// threads and hands the results to the calling thread in file order. The
// workers run ahead of the caller by a bounded window of segments, so memory
// does not grow with the file.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "call_poll.hpp"
#include "segment_cut_search.hpp"
#include "thread_pool.hpp"

namespace vornak {

class CandidatePipeline {
public:
    // Segment i is bytes [ends[i - 1], ends[i]) (the first begins at 0).
    // With `workers` 0 the caller searches each segment itself when it asks
    // for it, and no thread starts; so it does where no thread can start. `read` and `poll` must outlive the
    // pipeline; `poll` runs on the calling thread while it waits. Segments
    // marked in `skipped` come out with no candidates and all their data.
    CandidatePipeline(const ReadAt& read, uint64_t mask, std::vector<uint64_t> ends, unsigned int workers,
                      const GearScanKernel& kernel, const PollHook& poll, std::vector<bool> skipped = {});
    // Stops the workers (each finishes the segment in hand) and joins them.
    ~CandidatePipeline();

    CandidatePipeline(const CandidatePipeline&) = delete;
    CandidatePipeline& operator=(const CandidatePipeline&) = delete;

    size_t segments() const { return ends_.size(); }

    // The next segment in file order, valid until the next call; rethrows the
    // error its read met. At most segments() calls.
    const SegmentCandidates& next();

private:
    struct Slot {
        SegmentCandidates candidates;
        std::exception_ptr error;
        bool ready = false;
    };

    uint64_t begin_of(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
    bool is_skipped(size_t i) const { return i < skipped_.size() && skipped_[i]; }
    uint64_t longest_segment() const;
    // Fills `out` with segment `index`: searched, or passed over.
    void search(SegmentSearcher& searcher, size_t index, SegmentCandidates& out) const;
    void work();

    const ReadAt& read_;
    const uint64_t mask_;
    const GearScanKernel kernel_;
    const std::vector<uint64_t> ends_;
    const std::vector<bool> skipped_;
    const PollHook& poll_;
    std::optional<SegmentSearcher> own_searcher_;  // when the caller searches

    std::mutex mutex_;
    std::condition_variable space_;  // workers wait for a free slot
    std::condition_variable ready_;  // the caller waits for its segment
    std::vector<Slot> slots_;
    size_t next_ = 0;      // the segment the caller asks for next (caller only)
    size_t taken_ = 0;     // segments handed to workers
    size_t released_ = 0;  // segments the caller is done with
    bool stopping_ = false;

    // Last member: destroyed first, so its workers are joined while everything
    // they use is still there.
    std::optional<ThreadPool> pool_;
};

}  // namespace vornak

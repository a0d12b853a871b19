#include "candidate_pipeline.hpp"

#include <algorithm>
#include <system_error>

namespace vornak {

CandidatePipeline::CandidatePipeline(const ReadAt& read, uint64_t mask, std::vector<uint64_t> ends,
                                     unsigned int workers, const GearScanKernel& kernel, const PollHook& poll,
                                     std::vector<bool> skipped)
    : read_(read), mask_(mask), kernel_(kernel), ends_(std::move(ends)), skipped_(std::move(skipped)), poll_(poll) {
    if (workers > 0) {
        try {
            pool_.emplace(workers);
        } catch (const std::system_error&) {
            // No thread can start here (a process or memory limit): the
            // caller searches each segment itself.
        }
    }
    if (!pool_) {
        own_searcher_.emplace(mask_, kernel_, longest_segment());
        slots_.resize(1);
        return;
    }
    // Two segments per worker: one being searched, one waiting for the caller.
    slots_.resize(2 * size_t{workers} + 1);
    try {
        for (unsigned int i = 0; i < workers; ++i) pool_->enqueue([this] { work(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        space_.notify_all();
        throw;
    }
}

uint64_t CandidatePipeline::longest_segment() const {
    uint64_t longest = 0;
    for (size_t i = 0; i < ends_.size(); ++i)
        if (!is_skipped(i)) longest = std::max(longest, ends_[i] - begin_of(i));
    return longest;
}

void CandidatePipeline::search(SegmentSearcher& searcher, size_t index, SegmentCandidates& out) const {
    if (!is_skipped(index)) return searcher.search(read_, begin_of(index), ends_[index], out);
    out.begin = begin_of(index);
    out.end = out.data_end = ends_[index];
    out.every_position = out.dense = false;
    out.indices.clear();
    out.bitmap.clear();
}

CandidatePipeline::~CandidatePipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    space_.notify_all();
}

void CandidatePipeline::work() {
    SegmentSearcher searcher(mask_, kernel_, longest_segment());
    for (;;) {
        size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A slot is free once the caller has moved past the segment in it.
            space_.wait(lock, [this] { return stopping_ || taken_ == ends_.size() || taken_ < released_ + slots_.size(); });
            if (stopping_ || taken_ == ends_.size()) return;
            index = taken_++;
        }
        Slot& slot = slots_[index % slots_.size()];
        try {
            search(searcher, index, slot.candidates);
        } catch (...) {
            slot.error = std::current_exception();
        }
        bool awaited = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.ready = true;
            // Only the segment the caller is at can end its wait: waking it for
            // others would cost it a sleep and a wake-up for nothing.
            awaited = index == released_;
        }
        if (awaited) ready_.notify_all();
    }
}

const SegmentCandidates& CandidatePipeline::next() {
    poll(poll_);
    const size_t index = next_++;
    if (own_searcher_) {
        search(*own_searcher_, index, slots_[0].candidates);
        return slots_[0].candidates;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The caller is done with the segment before: its slot may be refilled.
    if (index > 0) {
        Slot& done = slots_[(index - 1) % slots_.size()];
        done.ready = false;
        done.error = nullptr;
    }
    released_ = index;
    space_.notify_all();
    Slot& slot = slots_[index % slots_.size()];
    while (!ready_.wait_for(lock, poll_interval, [&slot] { return slot.ready; })) {
        lock.unlock();
        poll(poll_);
        lock.lock();
    }
    if (slot.error) std::rethrow_exception(slot.error);
    return slot.candidates;
}

}  // namespace vornak

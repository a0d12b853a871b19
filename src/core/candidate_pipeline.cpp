#include "candidate_pipeline.hpp"

#include <algorithm>

namespace vornak {

CandidatePipeline::CandidatePipeline(const ReadAt& read, uint64_t mask, std::vector<uint64_t> ends,
                                     unsigned int workers, const GearScanKernel& kernel, const PollHook& poll,
                                     std::vector<bool> skipped, bool keep_bytes)
    : read_(read),
      mask_(mask),
      kernel_(kernel),
      ends_(std::move(ends)),
      skipped_(std::move(skipped)),
      poll_(poll),
      keep_bytes_(keep_bytes) {
    // Two segments per worker: one being searched, one waiting for the
    // caller; keeping bytes a third, its chunks being hashed. Sized before
    // any worker starts, for as many as are asked for.
    slots_.resize((keep_bytes_ ? 3 : 2) * size_t{workers} + 1);
    if (keep_bytes_ && workers > 0) {
        const size_t stride = front_room + SegmentSearcher::kept_bytes_needed(longest_segment());
        const size_t used = std::min(slots_.size(), ends_.size());
        kept_bytes_ = std::make_unique_for_overwrite<uint8_t[]>(used * stride);
        for (size_t i = 0; i < used; ++i) slots_[i].bytes = kept_bytes_.get() + i * stride;
    }
    if (workers > 0 && workers_.start(workers, [this] { work(); }) > 0) return;
    // No worker asked for, or none can start here (a process or memory
    // limit): the caller searches each segment itself, into its one slot.
    own_searcher_.emplace(mask_, kernel_, longest_segment());
    keep_bytes_ = false;
    kept_bytes_.reset();
    slots_.resize(1);
    slots_[0].bytes = nullptr;
}

uint64_t CandidatePipeline::longest_segment() const {
    uint64_t longest = 0;
    for (size_t i = 0; i < ends_.size(); ++i)
        if (!is_skipped(i)) longest = std::max(longest, ends_[i] - begin_of(i));
    return longest;
}

void CandidatePipeline::search(SegmentSearcher& searcher, size_t index, Slot& slot) const {
    SegmentCandidates& out = slot.candidates;
    if (!is_skipped(index)) {
        slot.front = 0;
        return searcher.search(read_, begin_of(index), ends_[index], out,
                               keep_bytes_ ? slot.bytes + front_room : nullptr);
    }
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

void CandidatePipeline::release(size_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--slots_[index % slots_.size()].kept > 0) return;
    }
    space_.notify_all();
}

bool CandidatePipeline::holds(const ByteRange& range) const {
    if (!keep_bytes_ || next_ == 0 || is_skipped(next_ - 1)) return false;
    const Slot& slot = slots_[(next_ - 1) % slots_.size()];
    const SegmentCandidates& segment = slot.candidates;
    return range.offset + slot.front >= segment.begin && range.offset + range.length <= segment.data_end;
}

bool CandidatePipeline::read_in_front(const ByteRange& range) {
    if (!keep_bytes_ || next_ == 0 || is_skipped(next_ - 1)) return false;
    Slot& slot = slots_[(next_ - 1) % slots_.size()];
    const SegmentCandidates& segment = slot.candidates;
    if (range.offset >= segment.begin || segment.begin - range.offset > front_room ||
        range.offset + range.length > segment.data_end)
        return false;
    const uint64_t unread_end = segment.begin - slot.front;
    if (range.offset < unread_end) {
        const size_t count = static_cast<size_t>(unread_end - range.offset);
        try {
            if (read_(range.offset, slot.bytes + offset_in_slot(range.offset), count) < count) return false;
        } catch (...) {
            return false;
        }
        slot.front = segment.begin - range.offset;
    }
    return true;
}

uint64_t CandidatePipeline::offset_in_slot(uint64_t offset) const {
    const SegmentCandidates& segment = slots_[(next_ - 1) % slots_.size()].candidates;
    return front_room + gear_scan_lead_in + offset - segment.begin;
}

const uint8_t* CandidatePipeline::keep(const ByteRange& range) {
    Slot& slot = slots_[(next_ - 1) % slots_.size()];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++slot.kept;
    }
    return slot.bytes + offset_in_slot(range.offset);
}

void CandidatePipeline::work() {
    SegmentSearcher searcher(mask_, kernel_, longest_segment());
    for (;;) {
        size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A slot is free once the caller has moved past the segment in
            // it and released every chunk it kept there.
            space_.wait(lock, [this] { return stopping_ || taken_ == ends_.size() || slot_free(taken_); });
            if (stopping_ || taken_ == ends_.size()) return;
            index = taken_++;
        }
        Slot& slot = slots_[index % slots_.size()];
        try {
            search(searcher, index, slot);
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
        if (awaited) caller_.notify_all();
    }
}

const SegmentCandidates& CandidatePipeline::next() {
    if (on_next_) on_next_();
    poll(poll_);
    const size_t index = next_++;
    if (own_searcher_) {
        search(*own_searcher_, index, slots_[0]);
        return slots_[0].candidates;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The caller is done with the segment before: its slot may be refilled
    // once the chunks kept there are released.
    if (index > 0) {
        Slot& done = slots_[(index - 1) % slots_.size()];
        done.ready = false;
        done.error = nullptr;
    }
    released_ = index;
    space_.notify_all();
    Slot& slot = slots_[index % slots_.size()];
    wait_polling(caller_, lock, [&] { return slot.ready; }, poll_);
    if (slot.error) std::rethrow_exception(slot.error);
    return slot.candidates;
}

}  // namespace vornak

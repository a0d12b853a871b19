#include "chunking/candidate_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vornak {

CandidatePipeline::CandidatePipeline(const ReadAt& read, uint64_t mask, std::vector<uint64_t> ends,
                                     unsigned int workers, const GearScanKernel& kernel, const PollHook& poll,
                                     std::vector<bool> skipped, const Sha256Plan* in_place)
    : read_(read),
      mask_(mask),
      kernel_(kernel),
      ends_(std::move(ends)),
      skipped_(std::move(skipped)),
      poll_(poll),
      in_place_(in_place) {
    // Two segments per worker: one being searched, one waiting for the
    // caller; in place a third, its chunks being hashed. Sized before any
    // worker starts, for as many as are asked for.
    slots_.resize((in_place_ ? 3 : 2) * size_t{workers} + 1);
    if (workers > 0) {
        keep_bytes_for(std::min(slots_.size(), ends_.size()));
        if (workers_.start(workers, [this] { work(); }) > 0) return;
    }
    // No worker asked for, or none can start here (a process or memory
    // limit): the caller searches each segment itself, into its one slot.
    workerless_ = true;
    caller_searcher_.emplace(mask_, kernel_, longest_segment());
    slots_.resize(1);
    keep_bytes_for(1);
}

void CandidatePipeline::keep_bytes_for(size_t slots) {
    kept_bytes_.reset();
    if (!in_place_) return;
    const size_t stride = front_room + SegmentSearcher::kept_bytes_needed(longest_segment());
    kept_bytes_ = std::make_unique_for_overwrite<uint8_t[]>(slots * stride);
    for (size_t i = 0; i < slots; ++i) slots_[i].bytes = kept_bytes_.get() + i * stride;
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
                               in_place_ ? slot.bytes + front_room : nullptr);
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

// A worker's lanes and the ranges it has yet to start: the ranges of the
// segment it took last, longest first (the lanes then run long together).
// A lane's tag is its segment in the high 32 bits, the range in the low.
struct CandidatePipeline::WorkerHashing {
    explicit WorkerHashing(const Sha256Plan& plan) : lanes(plan) {}
    Sha256Lanes lanes;
    std::vector<size_t> order;
    size_t segment = 0;
    size_t next = 0;  // in `order`
};

void CandidatePipeline::segment_range_done(size_t index) {
    Slot& slot = slots_[index % slots_.size()];
    if (--slot.unhashed > 0) return;
    slot.to_hash.clear();
    slot.digests.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.hashing = false;
        --hashing_;
    }
    space_.notify_all();
    caller_.notify_all();
}

void CandidatePipeline::range_hashed(uint64_t tag, const uint8_t* digest) {
    const size_t segment = static_cast<size_t>(tag >> 32);
    Slot& slot = slots_[segment % slots_.size()];
    std::memcpy(slot.digests[tag & 0xffffffff]->data(), digest, 32);
    segment_range_done(segment);
}

void CandidatePipeline::fill(WorkerHashing& w) {
    while (!w.lanes.full()) {
        if (w.next < w.order.size()) {
            Slot& slot = slots_[w.segment % slots_.size()];
            const size_t i = w.order[w.next++];
            const ByteRange& range = slot.to_hash[i];
            w.lanes.start(slot.bytes + range.offset, range.length, (uint64_t{w.segment} << 32) | i);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || to_hash_.empty()) return;
            w.segment = to_hash_.front();
            to_hash_.pop_front();
        }
        Slot& slot = slots_[w.segment % slots_.size()];
        slot.unhashed = slot.to_hash.size();
        w.order.resize(slot.to_hash.size());
        std::iota(w.order.begin(), w.order.end(), size_t{0});
        std::stable_sort(w.order.begin(), w.order.end(),
                         [&](size_t x, size_t y) { return slot.to_hash[x].length > slot.to_hash[y].length; });
        w.next = 0;
    }
}

void CandidatePipeline::hash_here() {
    WorkerHashing here(*in_place_);
    const auto hashed = [this](uint64_t tag, const uint8_t* digest) { range_hashed(tag, digest); };
    for (fill(here); !here.lanes.empty(); fill(here)) here.lanes.step(hashed);
}

void CandidatePipeline::hand_over(size_t index) {
    Slot& slot = slots_[index % slots_.size()];
    if (slot.to_hash.empty()) return;
    slot.hashing = true;
    to_hash_.push_back(index);
    ++hashing_;
}

bool CandidatePipeline::holds(const ByteRange& range) const {
    if (!in_place_ || next_ == 0 || is_skipped(next_ - 1)) return false;
    const Slot& slot = slots_[(next_ - 1) % slots_.size()];
    const SegmentCandidates& segment = slot.candidates;
    return range.offset + slot.front >= segment.begin && range.offset + range.length <= segment.data_end;
}

bool CandidatePipeline::read_in_front(const ByteRange& range) {
    if (!in_place_ || next_ == 0 || is_skipped(next_ - 1)) return false;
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

void CandidatePipeline::hash_in_place(const ByteRange& range, Sha256Digest& digest) {
    Slot& slot = slots_[(next_ - 1) % slots_.size()];
    slot.to_hash.push_back({offset_in_slot(range.offset), range.length});
    slot.digests.push_back(&digest);
}

void CandidatePipeline::finish_in_place() {
    if (!in_place_ || next_ == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    hand_over(next_ - 1);
    all_handed_over_ = true;
    if (workerless_) {
        lock.unlock();
        return hash_here();
    }
    space_.notify_all();
    wait_polling(caller_, lock, [this] { return hashing_ == 0 || hash_error_; }, poll_);
    if (hash_error_) std::rethrow_exception(hash_error_);
}

void CandidatePipeline::work() {
    SegmentSearcher searcher(mask_, kernel_, longest_segment());
    std::optional<WorkerHashing> hashing;
    if (in_place_) hashing.emplace(*in_place_);
    for (;;) {
        size_t index = 0;
        bool to_search = false;
        try {
            if (hashing) fill(*hashing);
            std::unique_lock<std::mutex> lock(mutex_);
            // A slot is free once the caller has moved past the segment in it
            // and its ranges are hashed. Full lanes hash first; lanes that no
            // waiting segment can fill wait while this worker searches, so
            // that they drain only when there is nothing to search.
            const auto searched_all = [this] { return taken_ == ends_.size(); };
            const auto can_search = [&] { return !searched_all() && slot_free(taken_); };
            const bool lanes_busy = hashing && !hashing->lanes.empty();
            if (stopping_) return;
            if (lanes_busy && (hashing->lanes.full() || !can_search())) {
                // Hash below.
            } else if (can_search()) {
                index = taken_++;
                to_search = true;
            } else {
                const auto done = [&] { return searched_all() && (!in_place_ || all_handed_over_); };
                space_.wait(lock, [&] { return stopping_ || !to_hash_.empty() || done() || can_search(); });
                if (stopping_ || (to_hash_.empty() && done())) return;
                continue;
            }
            if (!to_search) {
                lock.unlock();
                hashing->lanes.step([this](uint64_t tag, const uint8_t* digest) { range_hashed(tag, digest); });
                continue;
            }
        } catch (...) {
            // Memory for the lanes' bookkeeping: the call cannot go on.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!hash_error_) hash_error_ = std::current_exception();
                stopping_ = true;
            }
            space_.notify_all();
            caller_.notify_all();
            return;
        }
        search_into_slot(searcher, index);
    }
}

void CandidatePipeline::search_into_slot(SegmentSearcher& searcher, size_t index) {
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

const SegmentCandidates& CandidatePipeline::next() {
    poll(poll_);
    const size_t index = next_++;
    if (workerless_) {
        // The one slot is refilled once the segment before is hashed.
        if (in_place_ && index > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                hand_over(index - 1);
            }
            hash_here();
        }
        search(*caller_searcher_, index, slots_[0]);
        return slots_[0].candidates;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The caller is done with the segment before: its slot may be refilled
    // once its ranges are hashed.
    if (index > 0) {
        Slot& done = slots_[(index - 1) % slots_.size()];
        done.ready = false;
        done.error = nullptr;
        hand_over(index - 1);
    }
    released_ = index;
    space_.notify_all();
    Slot& slot = slots_[index % slots_.size()];
    // No worker has taken this segment in a while (they are busy, or the
    // scheduler has not run them): the caller searches it rather than wait.
    // Workers say when a search ends, not when one begins, so the wait ends
    // at the deadline unless the segment is ready by then.
    const auto ready = [&] { return slot.ready || hash_error_; };
    if (taken_ == index && !caller_.wait_for(lock, tuning::worker_take_patience, ready) && taken_ == index &&
        slot_free(index) && !stopping_) {
        ++taken_;
        lock.unlock();
        if (!caller_searcher_) caller_searcher_.emplace(mask_, kernel_, longest_segment());
        search_into_slot(*caller_searcher_, index);
        lock.lock();
    }
    wait_polling(caller_, lock, ready, poll_);
    if (hash_error_) std::rethrow_exception(hash_error_);
    if (slot.error) std::rethrow_exception(slot.error);
    return slot.candidates;
}

}  // namespace vornak

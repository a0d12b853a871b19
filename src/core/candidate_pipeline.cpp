#include "candidate_pipeline.hpp"

#include <algorithm>
#include <numeric>
#include <system_error>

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
    // Two segments per worker: one being searched, one waiting for the
    // caller; in place a third, its chunks being hashed.
    slots_.resize((in_place_ ? 3 : 2) * size_t{workers} + 1);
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

void CandidatePipeline::search(SegmentSearcher& searcher, size_t index, Slot& slot) const {
    SegmentCandidates& out = slot.candidates;
    if (!is_skipped(index)) {
        if (in_place_ && !slot.bytes)
            slot.bytes = std::make_unique_for_overwrite<uint8_t[]>(
                SegmentSearcher::kept_bytes_needed(longest_segment()));
        return searcher.search(read_, begin_of(index), ends_[index], out, in_place_ ? slot.bytes.get() : nullptr);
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

void CandidatePipeline::hash_slot(Slot& slot, std::vector<Sha256Digest>& digests) const {
    if (slot.to_hash.empty()) return;
    digests.resize(slot.to_hash.size());
    hash_ranges_in_memory(slot.bytes.get() + gear_scan_lead_in, slot.to_hash, digests, {}, *in_place_, 1);
    for (size_t i = 0; i < digests.size(); ++i) *slot.digests[i] = digests[i];
    slot.to_hash.clear();
    slot.digests.clear();
}

void CandidatePipeline::hash_waiting(MemoryLanes& lanes, size_t index) {
    std::vector<size_t> order;
    size_t current = index;  // the segment whose ranges start next
    bool taking = true;      // whether that segment has any left
    size_t next = 0;
    const auto start_segment = [&](size_t segment) {
        // Longest first: the lanes then run long together.
        const Slot& slot = slots_[segment % slots_.size()];
        order.resize(slot.to_hash.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return slot.to_hash[a].length > slot.to_hash[b].length; });
        next = 0;
        current = segment;
        taking = true;
    };
    const auto range_done = [this](size_t segment) {
        Slot& slot = slots_[segment % slots_.size()];
        if (--slot.unhashed > 0) return;
        slot.to_hash.clear();
        slot.digests.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.hashing = false;
            --hashing_;
        }
        space_.notify_all();
        hashed_.notify_all();
    };
    start_segment(index);
    slots_[index % slots_.size()].unhashed = order.size();
    for (;;) {
        while (!lanes.full()) {
            if (taking && next < order.size()) {
                Slot& slot = slots_[current % slots_.size()];
                const ByteRange& range = slot.to_hash[order[next]];
                Sha256Digest& digest = *slot.digests[order[next]];
                ++next;
                if (!lanes.start(slot.bytes.get() + gear_scan_lead_in + range.offset, range.length, digest, current))
                    range_done(current);
                continue;
            }
            taking = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_ || to_hash_.empty()) break;
                index = to_hash_.front();
                to_hash_.pop_front();
            }
            start_segment(index);
            slots_[index % slots_.size()].unhashed = order.size();
        }
        if (lanes.empty()) return;
        lanes.step(range_done);
    }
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
    const SegmentCandidates& segment = slots_[(next_ - 1) % slots_.size()].candidates;
    return range.offset >= segment.begin && range.offset + range.length <= segment.data_end;
}

void CandidatePipeline::hash_in_place(const ByteRange& range, Sha256Digest& digest) {
    Slot& slot = slots_[(next_ - 1) % slots_.size()];
    slot.to_hash.push_back({range.offset - slot.candidates.begin, range.length});
    slot.digests.push_back(&digest);
}

void CandidatePipeline::finish_in_place() {
    if (!in_place_ || next_ == 0) return;
    if (own_searcher_) {
        std::vector<Sha256Digest> digests;
        hash_slot(slots_[0], digests);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    hand_over(next_ - 1);
    all_handed_over_ = true;
    space_.notify_all();
    while (!hashed_.wait_for(lock, poll_interval, [this] { return hashing_ == 0 || hash_error_; })) {
        lock.unlock();
        poll(poll_);
        lock.lock();
    }
    if (hash_error_) std::rethrow_exception(hash_error_);
}

void CandidatePipeline::work() {
    SegmentSearcher searcher(mask_, kernel_, longest_segment());
    std::optional<MemoryLanes> lanes;
    if (in_place_) lanes.emplace(*in_place_);
    for (;;) {
        size_t index = 0;
        bool to_hash = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Ranges to hash come first: they free a slot. A slot is free once
            // the caller has moved past the segment in it and its ranges are
            // hashed.
            const auto searched_all = [this] { return taken_ == ends_.size(); };
            const auto done = [&] { return searched_all() && (!in_place_ || all_handed_over_); };
            space_.wait(lock, [&] { return stopping_ || !to_hash_.empty() || done() || (!searched_all() && slot_free(taken_)); });
            if (stopping_) return;
            if (!to_hash_.empty()) {
                index = to_hash_.front();
                to_hash_.pop_front();
                to_hash = true;
            } else if (done()) {
                return;
            } else {
                index = taken_++;
            }
        }
        Slot& slot = slots_[index % slots_.size()];
        if (to_hash) {
            try {
                hash_waiting(*lanes, index);
            } catch (...) {
                // Memory for the lanes' bookkeeping: the call cannot go on.
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!hash_error_) hash_error_ = std::current_exception();
                    stopping_ = true;
                }
                space_.notify_all();
                hashed_.notify_all();
                ready_.notify_all();
                return;
            }
            continue;
        }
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
        if (awaited) ready_.notify_all();
    }
}

const SegmentCandidates& CandidatePipeline::next() {
    poll(poll_);
    const size_t index = next_++;
    if (own_searcher_) {
        if (in_place_) {
            std::vector<Sha256Digest> digests;
            hash_slot(slots_[0], digests);
        }
        search(*own_searcher_, index, slots_[0]);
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
    while (!ready_.wait_for(lock, poll_interval, [&] { return slot.ready || hash_error_; })) {
        lock.unlock();
        poll(poll_);
        lock.lock();
    }
    if (hash_error_) std::rethrow_exception(hash_error_);
    if (slot.error) std::rethrow_exception(slot.error);
    return slot.candidates;
}

}  // namespace vornak

/*
 * Runs one worker's loop of taking ranges, reading them and hashing them, one step() at a time.
 * take_ranges() moves work out of the hasher's queues under its lock; reading and hashing then run
 * with that lock released, on copies of what the slots held, and results go back through
 * complete(). A step has one of two forms: a span, taken only with every lane idle and hashed to
 * its end, or one refill and one advance of lanes that can stay busy across steps.
 */
#include "hashing/range_hasher_worker.hpp"

#include <algorithm>
#include <cstring>

#include "platform/tuning.hpp"

namespace vornak {

// The clamped piece is rounded down to whole 64-byte blocks, so 100000 would become 99968. The
// later initializers read lanes_ and piece_, so those two must stay declared ahead of the members
// computed from them.
RangeHasher::Worker::Worker(RangeHasher& owner, bool on_caller, unsigned int lanes)
    : h_(owner),
      on_caller_(on_caller),
      lanes_(owner.plan_, lanes),
      piece_(std::clamp(tuning::worker_buffer / lanes_.capacity(), tuning::least_lane_piece,
                        tuning::cached_piece) /
             sha256_block_bytes * sha256_block_bytes),
      // Each lane's share of the call's read-ahead, however many read
      // at once, and enough for its reads to stay ahead (ReadWindow).
      disk_ahead_(std::max<uint64_t>(
          tuning::disk_ahead / (lanes_.capacity() * std::max(owner.workers_, 1u)), 8 * piece_)),
      reads_(lanes_.capacity()),
      long_(lanes_.capacity()) {
    order_.reserve(lanes_.capacity());
}

bool RangeHasher::Worker::step() {
    if (!take_ranges()) return false;
    if (span_) return hash_span();
    supply_lanes();
    lanes_.step([this](uint64_t index, const uint8_t* digest) { h_.complete(index, digest, nullptr, std::nullopt); });
    return true;
}

bool RangeHasher::Worker::take_ranges() {
    std::unique_lock<std::mutex> lock(h_.mutex_);
    if (lanes_.empty()) {
        alone_ = false;
        if (!on_caller_)
            h_.changed_.wait(lock, [this] { return h_.abandoned_ || h_.closed_ || h_.can_take(); });
        // A thread gets here with nothing to take only once the hasher is closed or abandoned, and
        // ends. The calling thread or a helper did not wait, so it ends as soon as the queues are
        // empty.
        if (h_.abandoned_ || !h_.can_take()) return false;
        if (h_.alone_taken_ < h_.alone_.size()) {
            const auto [first, second] = h_.alone_[h_.alone_taken_++];
            start(first, tuning::cached_piece);
            if (second != no_range) start(second, tuning::cached_piece);
            alone_ = true;
            return true;
        }
        // A span takes the whole worker.
        if (!h_.queued_.empty() && is_span(h_.queued_.front())) {
            const uint64_t index = h_.queued_.front();
            h_.queued_.pop_front();
            const Slot& slot = h_.slots_[index % h_.slots_.size()];
            h_.queued_bytes_ -= slot.range.length;
            // Copied while the lock is held, because hash_span() runs without it and must not read
            // the slots.
            span_ = SpanJob{index, slot.first, slot.span_ranges, slot.range};
            return true;
        }
    }
    // long_ keeps its value after a lane goes idle, so only busy lanes count.
    unsigned int long_held = 0;
    for (unsigned int lane = 0; lane < lanes_.capacity(); ++lane) long_held += lanes_.is_busy(lane) && long_[lane];
    // Ranges found live are shared as they wait: a worker takes its part
    // of the bytes queued, so that one worker does not hold two long
    // chunks while another has none.
    const uint64_t share =
        h_.planned_ ? h_.share_bytes_ : std::max<uint64_t>(h_.queued_bytes_ / std::max(h_.running_, 1u), 1);
    // The share is tested before each range, so the last one may exceed it: with a share of 10 and
    // ranges of 6 bytes, two are taken. A span at the front ends the loop, and nothing behind it
    // is taken first; this worker's lanes must run empty before it can take the span.
    for (uint64_t taken = 0; !alone_ && !lanes_.full() && !h_.queued_.empty() && !h_.abandoned_ &&
                             taken < share && !is_span(h_.queued_.front());) {
        const bool is_long = h_.range_of(h_.queued_.front()).length > h_.long_above_;
        // Stops instead of looking past the long range, which keeps the queue's order; it stays at
        // the front for a worker that holds fewer long ones.
        if (is_long && long_held >= h_.most_long_) break;
        long_held += is_long;
        taken += start(h_.queued_.front(), piece_, is_long);
        h_.queued_.pop_front();
    }
    return true;
}

uint64_t RangeHasher::Worker::start(uint64_t index, size_t piece, bool is_long) {
    const Slot& slot = h_.slots_[index % h_.slots_.size()];
    const ByteRange range = slot.range;
    const uint64_t number = slot.first;
    h_.queued_bytes_ -= range.length;
    const unsigned int lane = lanes_.start(range.length, index);
    long_[lane] = is_long;
    if (h_.source_.memory) {
        lanes_.supply(lane, h_.source_.memory + range.offset, range.length);
        return range.length;
    }
    LaneRead& read = reads_[lane];
    // The buffer grows to what the range needs, so short ranges touch little memory.
    const size_t needed = static_cast<size_t>(std::min<uint64_t>(piece, range.length)) + sha256_block_bytes;
    // The old buffer is replaced without copying: the lane was idle, so its bytes are no longer
    // needed.
    if (read.capacity < needed) {
        read.buffer = std::make_unique_for_overwrite<uint8_t[]>(needed);
        read.capacity = needed;
    }
    read.piece = piece;
    read.range = range;
    read.number = number;
    read.read = 0;
    read.told = range.offset;
    return range.length;
}

void RangeHasher::Worker::supply_lanes() {
    // Reads go in range order, so that of two ranges that run into the
    // end of a shrunk file the earlier one fails first.
    order_.clear();
    for (unsigned int lane = 0; lane < lanes_.capacity(); ++lane)
        if (lanes_.is_busy(lane)) order_.push_back(lane);
    std::sort(order_.begin(), order_.end(),
              [this](unsigned int a, unsigned int b) { return lanes_.tag(a) < lanes_.tag(b); });
    for (const unsigned int lane : order_) {
        const uint64_t index = lanes_.tag(lane);
        // Ranges before the failed one keep running, since one of them may fail too and would then
        // be the failure to report. With no failure yet the limit is UINT64_MAX, which drops
        // nothing.
        if (h_.abandoned_ || index > h_.first_failure_) {
            lanes_.drop(lane);
            continue;
        }
        if (h_.source_.memory) continue;
        // Refilled at half a piece, not at the last block: lanes that
        // started at different times then still share long runs of
        // blocks, where refilling only empty ones would alternate long
        // compressions with one-block ones. Moving the rest is cheap
        // next to hashing it.
        LaneRead& read = reads_[lane];
        const uint64_t left = lanes_.unused(lane);
        // With a piece of 65536 bytes, a lane holding 32768 unused bytes waits and one holding
        // 32767 is refilled. A lane with nothing left unsupplied is never read for.
        if (lanes_.unsupplied(lane) == 0 || left >= std::max<uint64_t>(sha256_block_bytes, read.piece / 2))
            continue;
        // The rest lies in this same buffer and may overlap its new place, hence memmove.
        if (left > 0) std::memmove(read.buffer.get(), lanes_.unused_data(lane), static_cast<size_t>(left));
        // Rest and new bytes together stay within one piece: with 20000 of 65536 left, at most
        // 45536 are read.
        const size_t wanted =
            static_cast<size_t>(std::min<uint64_t>(lanes_.unsupplied(lane), read.piece - left));
        tell_disk_ahead(read);
        const size_t got = h_.source_.file->read_available(read.range.offset + read.read,
                                                           read.buffer.get() + left, wanted);
        read.read += got;
        lanes_.supply(lane, read.buffer.get(), left + got);
        // A short read fails the range. complete() takes index, which counts jobs, while the
        // message takes number, which counts ranges; the two differ once a span of several ranges
        // came earlier.
        if (got < wanted) {
            lanes_.drop(lane);
            h_.complete(index, nullptr, nullptr, h_.failure_(read.number, read.range));
        }
    }
}

void RangeHasher::Worker::tell_disk_ahead(LaneRead& read) const {
    if (read.range.length <= read.piece || !h_.source_.file->uncached()) return;
    const ByteRange due = ReadWindow::due(read.told, read.range.offset + read.read,
                                          read.range.offset + read.range.length, disk_ahead_);
    if (due.length == 0) return;
    h_.source_.file->advise_will_need(due.offset, due.length);
    read.told = due.offset + due.length;
}

bool RangeHasher::Worker::hash_span() {
    const SpanJob span = *span_;
    span_.reset();
    const RangeSpans& spans = *h_.spans_;
    const uint8_t* data = nullptr;
    size_t got = static_cast<size_t>(span.bytes.length);
    if (h_.source_.memory) {
        data = h_.source_.memory + span.bytes.offset;
    } else {
        if (!span_buffer_)
            span_buffer_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(spans.most_bytes));
        data = span_buffer_.get();
        if (got > 0) {
            h_.spans_ahead_->reading(span.bytes.offset);
            got = h_.source_.file->read_available(span.bytes.offset, span_buffer_.get(), got);
        }
    }
    uint64_t whole = span.count;
    // If the span starts at 1000 and 5000 bytes came, a range ending at 6000 is whole and one
    // ending at 6001 ends the count. Ranges after that one are not hashed either.
    if (got < span.bytes.length) {
        const uint64_t held_end = span.bytes.offset + got;
        for (whole = 0; whole < span.count; ++whole) {
            const ByteRange range = spans.range(span.first + whole);
            if (range.offset + range.length > held_end) break;
        }
    }
    span_digests_.resize(static_cast<size_t>(span.count));
    // Tags here are positions in the span, not job indices, so ranges that finish out of order
    // still put their digests in their own places.
    for (uint64_t next = 0; next < whole || !lanes_.empty();) {
        for (; next < whole && !lanes_.full(); ++next) {
            const ByteRange range = spans.range(span.first + next);
            lanes_.start(data + (range.offset - span.bytes.offset), range.length, next);
        }
        lanes_.step([this](uint64_t k, const uint8_t* digest) { std::memcpy(span_digests_[k].data(), digest, 32); });
    }
    encoded_.clear();
    spans.encode(span_digests_.data(), whole, encoded_);
    std::optional<std::string> failure;
    // The digests before the first incomplete range are still handed over, together with the
    // failure that names it.
    if (whole < span.count) failure = h_.failure_(span.first + whole, spans.range(span.first + whole));
    h_.complete(span.job, nullptr, &encoded_, std::move(failure));
    return true;
}

}  // namespace vornak

#include "hashing/range_hasher.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/tuning.hpp"

namespace vornak {

namespace {

// A caller that adds its ranges faster than tuning::early_start_after has
// them all in before any starts, so the schedule sees them all.

}  // namespace

// The lanes of one worker thread, or of the calling thread. Each step gives
// idle lanes the next ranges, reads the next piece of every lane that needs
// one (from a file; ranges in memory are there whole), and advances the
// lanes together; or, with the lanes idle, hashes a span whole.
class RangeHasher::Worker {
public:
    Worker(RangeHasher& owner, bool on_caller, unsigned int lanes)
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

    // False once this worker has nothing left to do.
    bool step() {
        if (!take_ranges()) return false;
        if (span_) return hash_span();
        supply_lanes();
        lanes_.step([this](uint64_t index, const uint8_t* digest) { h_.complete(index, digest, nullptr, std::nullopt); });
        return true;
    }

private:
    // What a lane reads its range into, and how far it has read.
    struct LaneRead {
        std::unique_ptr<uint8_t[]> buffer;
        size_t capacity = 0;
        size_t piece = 0;  // bytes read at a time
        ByteRange range;
        uint64_t number = 0;  // the range's index in the call
        uint64_t read = 0;
        uint64_t told = 0;  // the kernel was told of the range's bytes up to here (ReadWindow)
    };

    struct SpanJob {
        uint64_t job = 0;
        uint64_t first = 0;
        uint64_t count = 0;
        ByteRange bytes;
    };

    bool is_span(uint64_t index) const { return h_.slots_[index % h_.slots_.size()].span_ranges > 0; }

    // Gives idle lanes the next ranges of the schedule; a thread waits only
    // when no lane is busy, the calling thread never waits. A job of the
    // ranges that run alone is taken only with no lane busy, and nothing
    // joins it.
    bool take_ranges() {
        std::unique_lock<std::mutex> lock(h_.mutex_);
        if (lanes_.empty()) {
            alone_ = false;
            if (!on_caller_)
                h_.changed_.wait(lock, [this] { return h_.abandoned_ || h_.closed_ || h_.can_take(); });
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
                span_ = SpanJob{index, slot.first, slot.span_ranges, slot.range};
                return true;
            }
        }
        unsigned int long_held = 0;
        for (unsigned int lane = 0; lane < lanes_.capacity(); ++lane) long_held += lanes_.is_busy(lane) && long_[lane];
        // Ranges found live are shared as they wait: a worker takes its part
        // of the bytes queued, so that one worker does not hold two long
        // chunks while another has none.
        const uint64_t share =
            h_.planned_ ? h_.share_bytes_ : std::max<uint64_t>(h_.queued_bytes_ / std::max(h_.running_, 1u), 1);
        for (uint64_t taken = 0; !alone_ && !lanes_.full() && !h_.queued_.empty() && !h_.abandoned_ &&
                                 taken < share && !is_span(h_.queued_.front());) {
            const bool is_long = h_.range_of(h_.queued_.front()).length > h_.long_above_;
            if (is_long && long_held >= h_.most_long_) break;
            long_held += is_long;
            taken += start(h_.queued_.front(), piece_, is_long);
            h_.queued_.pop_front();
        }
        return true;
    }

    // Under the hasher's lock. Returns the range's length.
    uint64_t start(uint64_t index, size_t piece, bool is_long = false) {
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

    // Drops the lanes whose ranges the call no longer needs, and reads
    // where a lane has less than half a piece left.
    void supply_lanes() {
        // Reads go in range order, so that of two ranges that run into the
        // end of a shrunk file the earlier one fails first.
        order_.clear();
        for (unsigned int lane = 0; lane < lanes_.capacity(); ++lane)
            if (lanes_.is_busy(lane)) order_.push_back(lane);
        std::sort(order_.begin(), order_.end(),
                  [this](unsigned int a, unsigned int b) { return lanes_.tag(a) < lanes_.tag(b); });
        for (const unsigned int lane : order_) {
            const uint64_t index = lanes_.tag(lane);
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
            if (lanes_.unsupplied(lane) == 0 || left >= std::max<uint64_t>(sha256_block_bytes, read.piece / 2))
                continue;
            if (left > 0) std::memmove(read.buffer.get(), lanes_.unused_data(lane), static_cast<size_t>(left));
            const size_t wanted =
                static_cast<size_t>(std::min<uint64_t>(lanes_.unsupplied(lane), read.piece - left));
            tell_disk_ahead(read);
            const size_t got = h_.source_.file->read_available(read.range.offset + read.read,
                                                               read.buffer.get() + left, wanted);
            read.read += got;
            lanes_.supply(lane, read.buffer.get(), left + got);
            if (got < wanted) {
                lanes_.drop(lane);
                h_.complete(index, nullptr, nullptr, h_.failure_(read.number, read.range));
            }
        }
    }

    // A range longer than one read, of a file that comes from the disk, is
    // read a piece at a time: the kernel is told of its next bytes ahead of
    // the lane (see ReadWindow).
    void tell_disk_ahead(LaneRead& read) const {
        if (read.range.length <= read.piece || !h_.source_.file->uncached()) return;
        const ByteRange due = ReadWindow::due(read.told, read.range.offset + read.read,
                                              read.range.offset + read.range.length, disk_ahead_);
        if (due.length == 0) return;
        h_.source_.file->advise_will_need(due.offset, due.length);
        read.told = due.offset + due.length;
    }

    // Reads the span taken (one read), hashes the ranges it holds whole in
    // the lanes, and hands their digests over encoded; a range the file no
    // longer holds fails the span.
    bool hash_span() {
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
        if (got < span.bytes.length) {
            const uint64_t held_end = span.bytes.offset + got;
            for (whole = 0; whole < span.count; ++whole) {
                const ByteRange range = spans.range(span.first + whole);
                if (range.offset + range.length > held_end) break;
            }
        }
        span_digests_.resize(static_cast<size_t>(span.count));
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
        if (whole < span.count) failure = h_.failure_(span.first + whole, spans.range(span.first + whole));
        h_.complete(span.job, nullptr, &encoded_, std::move(failure));
        return true;
    }

    RangeHasher& h_;
    const bool on_caller_;
    Sha256Lanes lanes_;
    const size_t piece_;
    const uint64_t disk_ahead_;  // bytes of a range told to the kernel ahead of its lane
    std::vector<LaneRead> reads_;  // per lane
    std::vector<bool> long_;       // per lane: its range is long (RangeSchedule::long_above)
    std::vector<unsigned int> order_;
    bool alone_ = false;  // the busy lanes are a job of ranges that run alone
    std::optional<SpanJob> span_;  // taken, to hash next
    std::unique_ptr<uint8_t[]> span_buffer_;
    std::vector<Sha256Digest> span_digests_;
    std::vector<char> encoded_;
};

uint64_t RangeHasher::useful_workers(uint64_t ranges, uint64_t bytes, const Sha256Plan& plan) {
    // One worker's rate: a lane each for as many ranges as the widest
    // kernel holds, or the single-message kernel if that is faster.
    const double lanes = static_cast<double>(std::min<uint64_t>(ranges, plan.widest.lanes));
    const double rate = std::max(plan.single_rate, plan.widest_rate * lanes / plan.widest.lanes);
    const double slower = std::min(1.0, rate / tuning::bytes_per_worker_rate);
    const auto per_worker = static_cast<uint64_t>(static_cast<double>(tuning::bytes_per_worker) * slower);
    return std::min(ranges, std::max<uint64_t>(1, bytes / std::max<uint64_t>(per_worker, 1)));
}

RangeHasher::RangeHasher(RangeSource source, unsigned int workers, uint64_t expected_ranges, DigestSink sink,
                         FailureMessage failure, const PollHook& poll, const Sha256Plan& plan,
                         const RangeSpans* spans)
    : source_(source),
      sink_(std::move(sink)),
      failure_(std::move(failure)),
      poll_(poll),
      plan_(plan),
      workers_(std::max(workers, 1u)),
      expected_ranges_(expected_ranges),
      spans_(spans),
      slots_(static_cast<size_t>(std::clamp<uint64_t>(expected_ranges, 1, window_size))) {
    if (spans && source.file) spans_ahead_.emplace(*source.file, UINT64_MAX);
}

RangeHasher::~RangeHasher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        if (!finished_) abandoned_ = true;
    }
    changed_.notify_all();
    threads_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return helpers_ == 0; });
}

void RangeHasher::help() {
    unsigned int lanes = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (abandoned_) return;
        ++helpers_;
        lanes = lanes_per_worker_;
    }
    // Never waits: it leaves when nothing is left to take.
    run_worker(true, lanes, nullptr);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        --helpers_;
    }
    changed_.notify_all();
}

unsigned int RangeHasher::workers_for_added() const {
    return static_cast<unsigned int>(std::min<uint64_t>(workers_, std::max<uint64_t>(added_, 1)));
}

void RangeHasher::plan_queued(unsigned int workers) {
    planned_ = true;
    std::vector<uint64_t> lengths;
    lengths.reserve(queued_.size());
    for (const uint64_t index : queued_) lengths.push_back(range_of(index).length);
    const RangeSchedule schedule = plan_schedule(lengths, plan_, workers + helpers_expected_);
    lanes_per_worker_ = schedule.lanes_per_worker;
    // A span fills every lane of its worker.
    if (spans_ && std::any_of(queued_.begin(), queued_.end(),
                              [this](uint64_t index) { return slots_[index % slots_.size()].span_ranges > 0; }))
        lanes_per_worker_ = plan_.widest.lanes;
    share_bytes_ = schedule.share_bytes;
    long_above_ = schedule.long_above;
    most_long_ = schedule.most_long;
    const auto index_of = [this](uint64_t k) { return k == no_range ? no_range : queued_[k]; };
    for (const auto& [first, second] : schedule.alone) alone_.emplace_back(index_of(first), index_of(second));
    std::deque<uint64_t> shared;
    for (const uint64_t k : schedule.shared) shared.push_back(queued_[k]);
    queued_.swap(shared);
}

void RangeHasher::start_threads(unsigned int count, std::unique_lock<std::mutex>& lock) {
    // Every range the caller expects is in: the schedule sees them all.
    if (closed_ || added_ >= expected_ranges_) {
        plan_queued(count);
    } else {
        const uint64_t ranges = std::max(expected_ranges_, added_);
        const uint64_t share = ranges / count + (ranges % count != 0);
        lanes_per_worker_ = static_cast<unsigned int>(std::clamp<uint64_t>(share, 1, plan_.widest.lanes));
    }
    started_ = true;
    const unsigned int wanted = caller_hashes() && planned_ ? count - 1 : count;
    // Started with the lock released, so that the first threads take work
    // while the others start (a dozen take about as long as hashing a MiB);
    // counted meanwhile as if all had started.
    running_ = wanted;
    lock.unlock();
    const unsigned int started = threads_.start(wanted, [this] { run_worker(false, lanes_per_worker_, nullptr); });
    lock.lock();
    running_ = started;
}

void RangeHasher::run_worker(bool on_caller, unsigned int lanes, std::unique_lock<std::mutex>* polling) {
    // Only a failure outside the ranges' own reads is caught here (an
    // allocation): the call cannot go on. The poll hook's exception leaves.
    std::optional<Worker> worker;
    try {
        worker.emplace(*this, on_caller, lanes);
    } catch (...) {
        record_worker_error(std::current_exception());
        return;
    }
    for (;;) {
        bool more = false;
        try {
            more = worker->step();
        } catch (...) {
            record_worker_error(std::current_exception());
        }
        if (!more) return;
        if (polling && poll_) poll_caller(*polling);
    }
}

void RangeHasher::work_here(std::unique_lock<std::mutex>& lock) {
    const unsigned int lanes = lanes_per_worker_;
    lock.unlock();
    run_worker(true, lanes, &lock);
    lock.lock();
}

void RangeHasher::record_worker_error(std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!worker_error_) worker_error_ = std::move(error);
        abandoned_ = true;
    }
    changed_.notify_all();
}

void RangeHasher::abandon(std::unique_lock<std::mutex>& lock) {
    abandoned_ = true;
    lock.unlock();
    changed_.notify_all();
    lock.lock();
}

template <class Done>
void RangeHasher::wait_for_progress(std::unique_lock<std::mutex>& lock, Done done) {
    if (!poll_) {
        changed_.wait(lock, done);
        return;
    }
    // Due poll_interval after the last poll, not after this wait began: a
    // caller whose window fills again and again (a tree of tens of
    // thousands of leaves) waits many times, each shorter than the interval.
    while (!changed_.wait_until(lock, last_poll_ + poll_interval, done)) {
        lock.unlock();
        poll_caller(lock);
        lock.lock();
    }
}

void RangeHasher::poll_caller(std::unique_lock<std::mutex>& unlocked) {
    try {
        last_poll_ = std::chrono::steady_clock::now();
        poll_();
    } catch (...) {
        unlocked.lock();
        abandon(unlocked);
        throw;
    }
}

void RangeHasher::grow_window() {
    std::vector<Slot> bigger(std::min<size_t>(window_size, std::max<size_t>(2 * slots_.size(), 64)));
    for (uint64_t i = emitted_; i < added_; ++i) bigger[i % bigger.size()] = std::move(slots_[i % slots_.size()]);
    slots_.swap(bigger);
}

void RangeHasher::add_job(const ByteRange& range, uint64_t span_ranges) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!failing() && added_ - emitted_ == slots_.size() && slots_.size() < window_size) grow_window();
    if (!failing() && window_full(span_ranges)) {
        if (!started_) start_threads(std::max(workers_for_added(), 1u), lock);
        if (running_ == 0) work_here(lock);
        else {
            waiting_to_add_ = span_ranges;
            wait_for_progress(lock, [&] { return failing() || !window_full(span_ranges); });
            waiting_to_add_.reset();
        }
    }
    if (failing()) throw_failure(lock);
    const uint64_t index = added_++;
    Slot& slot = slots_[index % slots_.size()];
    slot.range = range;
    slot.first = next_index_;
    slot.span_ranges = span_ranges;
    slot.failure.reset();
    slot.done = false;
    next_index_ += std::max<uint64_t>(span_ranges, 1);
    span_ranges_held_ += span_ranges;
    // Found while the threads run, before any schedule: the longest of
    // those waiting goes first, so that the call does not end on a long one.
    auto at = queued_.end();
    if (started_ && !planned_)
        while (at != queued_.begin() && range_of(*(at - 1)).length < range.length) --at;
    queued_.insert(at, index);
    queued_bytes_ += range.length;
    if (!started_) {
        // Once the ranges the caller expects are in, so that the schedule
        // sees them all; earlier when much has waited a while for a caller
        // that finds its ranges slowly.
        if (index == 0) first_added_ = std::chrono::steady_clock::now();
        if (queued_bytes_ >= tuning::early_start_bytes &&
            std::chrono::steady_clock::now() - first_added_ >= tuning::early_start_after)
            start_threads(workers_, lock);
        else if (added_ >= expected_ranges_ && workers_for_added() > 1) start_threads(workers_for_added(), lock);
        return;
    }
    if (running_ > 0) {
        lock.unlock();
        changed_.notify_one();
    }
}

void RangeHasher::close(unsigned int helpers) {
    std::unique_lock<std::mutex> lock(mutex_);
    close(helpers, lock);
}

void RangeHasher::close(unsigned int helpers, std::unique_lock<std::mutex>& lock) {
    if (closed_) return;
    closed_ = true;
    helpers_expected_ = helpers;
    if (!failing() && !started_) {
        if (workers_for_added() > 1) {
            start_threads(workers_for_added(), lock);
        } else {
            plan_queued(1);
            started_ = true;
        }
    }
}

void RangeHasher::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    close(0, lock);
    if (running_ > 0) {
        lock.unlock();
        changed_.notify_all();
        lock.lock();
    }
    if (running_ == 0 || caller_hashes()) work_here(lock);
    if (running_ > 0 || helpers_ > 0) wait_for_progress(lock, [this] { return failing() || emitted_ == added_; });
    if (failing()) throw_failure(lock);
    finished_ = true;
}

void RangeHasher::throw_failure(std::unique_lock<std::mutex>& lock) {
    // The ranges before the failed one still run; one of them may fail too,
    // and that earlier failure is the one to report.
    if (running_ == 0 || caller_hashes()) work_here(lock);
    if (running_ > 0 || helpers_ > 0)
        wait_for_progress(lock, [this] { return error_reached_ || worker_error_; });
    if (worker_error_) std::rethrow_exception(worker_error_);
    throw std::runtime_error(*slots_[emitted_ % slots_.size()].failure);
}

void RangeHasher::complete(uint64_t index, const uint8_t* digest, std::vector<char>* encoded,
                           std::optional<std::string> failure) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[index % slots_.size()];
    if (digest) std::memcpy(slot.digest, digest, sizeof slot.digest);
    if (encoded) {
        slot.encoded.swap(*encoded);
        // A spare buffer back for the worker: a span's digests may take
        // hundreds of KiB, which the allocator would otherwise map afresh.
        if (!spare_encoded_.empty()) {
            encoded->swap(spare_encoded_.back());
            spare_encoded_.pop_back();
        }
    }
    const bool first_failed = failure && index < first_failure_;
    if (first_failed) {
        // The ranges after it are never read.
        first_failure_ = index;
        std::erase_if(queued_, [index](uint64_t queued) { return queued > index; });
        // Only among the jobs not yet taken: erasing a taken one would shift
        // the cursor past a job still to run.
        const auto untaken = alone_.begin() + static_cast<std::ptrdiff_t>(alone_taken_);
        alone_.erase(std::remove_if(untaken, alone_.end(),
                                    [index](const std::pair<uint64_t, uint64_t>& job) { return job.first > index; }),
                     alone_.end());
    }
    slot.failure = std::move(failure);
    slot.done = true;
    emit(lock);
    if (first_failed) changed_.notify_all();
}

void RangeHasher::emit(std::unique_lock<std::mutex>& lock) {
    // One thread at a time passes the finished jobs at the head of the
    // window to the sinks, in order; it goes on with those that finish
    // meanwhile, so none is left behind.
    while (!emitting_ && !error_reached_ && !worker_error_ && emitted_ < added_) {
        Slot& next = slots_[emitted_ % slots_.size()];
        if (!next.done) break;
        if (next.failure) {
            error_reached_ = true;
            break;
        }
        // Copies: the window may grow, and move its slots, while the lock is
        // released; the slot itself stays taken until emitted_ passes it.
        const ByteRange range = next.range;
        const uint64_t first = next.first, span_ranges = next.span_ranges;
        uint8_t digest_copy[32];
        // Taken out of the slot: no slot of the window keeps one once its
        // span has gone out, which bounds the digests held.
        std::vector<char> encoded;
        if (span_ranges > 0) encoded.swap(next.encoded);
        else std::memcpy(digest_copy, next.digest, sizeof digest_copy);
        emitting_ = true;
        lock.unlock();
        std::exception_ptr sink_error;
        try {
            if (span_ranges > 0) spans_->sink(first, span_ranges, encoded);
            else sink_(first, range, digest_copy);
        } catch (...) {
            sink_error = std::current_exception();
        }
        encoded.clear();
        lock.lock();
        // Kept for a worker to encode into again, a few at most: the window's
        // slots hold none once their span has gone out.
        if (span_ranges > 0 && spare_encoded_.size() < workers_ + 2) spare_encoded_.push_back(std::move(encoded));
        emitting_ = false;
        if (sink_error) {
            worker_error_ = sink_error;
            abandoned_ = true;
            changed_.notify_all();
            break;
        }
        Slot& emitted = slots_[emitted_ % slots_.size()];
        span_ranges_held_ -= span_ranges;
        emitted.done = false;
        ++emitted_;
    }
    // The caller waits in add() for room in a full window, in finish() for
    // the last digest, and for a failure. Waking it for every job that
    // leaves costs context switches on the cores the workers need: it is
    // woken once half the window is free, and then adds many in a row.
    const bool room_made = waiting_to_add_ && added_ - emitted_ <= slots_.size() / 2 &&
                           span_ranges_held_ <= window_span_ranges / 2;
    if (room_made || emitted_ == added_ || error_reached_ || worker_error_) changed_.notify_all();
}

void hash_ranges_in_memory(const uint8_t* data, std::span<const ByteRange> ranges, std::span<Sha256Digest> digests,
                           const PollHook& poll, const Sha256Plan& plan, unsigned int workers) {
    RangeHasher hasher(
        data, workers, ranges.size(),
        [&digests](uint64_t index, const ByteRange&, const uint8_t digest[32]) {
            std::memcpy(digests[index].data(), digest, 32);
        },
        [](uint64_t, const ByteRange&) { return std::string(); }, poll, plan);
    for (const ByteRange& range : ranges) hasher.add(range);
    hasher.finish();
}

}  // namespace vornak

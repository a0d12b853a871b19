#include "hashing/range_hasher.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "hashing/range_hasher_worker.hpp"
#include "platform/tuning.hpp"

namespace vornak {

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

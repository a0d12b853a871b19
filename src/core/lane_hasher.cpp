#include "lane_hasher.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "lane_compressor.hpp"
#include "sha256.hpp"

namespace vornak {

namespace {

constexpr size_t block_size = 64;
// Lanes read no less than this at a time, however many share a worker.
constexpr size_t min_piece = 16 * 1024;
// A caller that adds its ranges faster than this has them all in before any
// starts, so the longest go first.
constexpr std::chrono::milliseconds early_start_after{5};
// A range shorter than this never runs alone: sharing costs it little.
constexpr uint64_t min_alone_bytes = 4 * 1024 * 1024;

// Heap order of the queued ranges: the longest on top, the earlier of equals.
bool runs_later(const std::pair<uint64_t, uint64_t>& a, const std::pair<uint64_t, uint64_t>& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
}

}  // namespace

// One message in progress: bytes [begin, end) of `buffer` are read but not
// yet compressed, `read` bytes of the range have been read so far.
struct LaneHasher::Lane {
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
    size_t piece = 0;  // bytes read at a time
    bool busy = false;
    bool is_long = false;
    uint64_t index = 0;
    ByteRange range;
    uint64_t read = 0;
    size_t begin = 0;
    size_t end = 0;
    uint64_t compressed = 0;
    uint32_t state[8];

    size_t buffered() const { return end - begin; }
    uint64_t unread() const { return range.length - read; }
    uint64_t unhashed() const { return range.length - compressed; }

    // The buffer grows to what the range needs, so short ranges touch little memory.
    void start(uint64_t i, const ByteRange& r, size_t piece_bytes) {
        piece = piece_bytes;
        const size_t needed = static_cast<size_t>(std::min<uint64_t>(piece, r.length)) + block_size;
        if (capacity < needed) {
            buffer = std::make_unique_for_overwrite<uint8_t[]>(needed);
            capacity = needed;
        }
        busy = true;
        index = i;
        range = r;
        read = compressed = 0;
        begin = end = 0;
        std::memcpy(state, SHA256::initial_state, sizeof state);
    }
};

// The lanes of one worker thread, or of the calling thread. Each step gives
// idle lanes the next ranges, reads the next piece of every busy lane and
// compresses the lanes together by their common count of whole blocks.
class LaneHasher::Worker {
public:
    Worker(LaneHasher& owner, bool on_caller)
        : h_(owner),
          on_caller_(on_caller),
          lanes_(owner.lanes_per_worker_),
          piece_(std::clamp(worker_buffer / lanes_.size(), min_piece, piece_size) / block_size * block_size),
          compressor_(owner.plan_) {
        order_.reserve(lanes_.size());
        states_.reserve(lanes_.size());
        data_.reserve(lanes_.size());
        if (!on_caller_) {
            // Entry 0 is the calling thread's.
            std::lock_guard<std::mutex> lock(h_.mutex_);
            tail_slot_ = h_.tails_.size();
            h_.tails_.push_back(0);
        }
    }

    // False once this worker has nothing left to do.
    bool step() {
        if (!take_ranges()) return false;
        if (read_pieces() && busy_ > 0) compress_together();
        return true;
    }

private:
    // Gives idle lanes the next ranges; a thread waits only when no lane is
    // busy, the calling thread never waits. A range that would finish last
    // if it shared the lanes gets the worker to itself.
    bool take_ranges() {
        std::unique_lock<std::mutex> lock(h_.mutex_);
        const bool more = take_ranges(lock);
        h_.tails_[tail_slot_] = more ? tail_time() : 0;
        return more;
    }

    // How long the longest range in hand still needs at the rate it runs:
    // what the call takes at least, whatever else is scheduled.
    double tail_time() const {
        uint64_t longest = 0;
        for (const Lane& lane : lanes_)
            if (lane.busy) longest = std::max(longest, lane.unhashed());
        if (!alone_) return double(longest) / h_.lane_rate();
        return double(longest) / (busy_ > 1 ? h_.pair_rate() / 2 : h_.plan_.single_rate);
    }

    bool take_ranges(std::unique_lock<std::mutex>& lock) {
        if (busy_ == 0) {
            if (alone_) {
                --h_.alone_workers_;
                h_.alone_left_ -= alone_left_;
                alone_left_ = 0;
            }
            alone_ = false;
            if (!on_caller_)
                h_.ranges_ready_.wait(lock, [this] { return h_.abandoned_ || h_.closed_ || h_.can_take(); });
            if (h_.abandoned_ || !h_.can_take()) return false;
            const size_t alone = h_.alone_count(h_.queued_.front().first);
            if (alone > 0) {
                const auto [index, range] = h_.take_longest();
                lanes_[0].start(index, range, piece_size);
                busy_ = 1;
                alone_ = true;
                ++h_.alone_workers_;
                alone_left_ = range.length;
                // Where more ranges are to go alone than other workers can
                // take, and two messages interleaved run faster than one (SHA
                // extensions), a second one at least half as long joins this
                // one: both end sooner than one after the other.
                if (alone - 1 > h_.running_ - h_.alone_workers_ && lanes_.size() > 1 &&
                    h_.pair_rate() > h_.plan_.single_rate && h_.can_take() &&
                    2 * h_.queued_.front().first >= range.length) {
                    const auto [second_index, second] = h_.take_longest();
                    lanes_[1].start(second_index, second, piece_size);
                    busy_ = 2;
                    alone_left_ += second.length;
                }
                h_.alone_left_ += alone_left_;
                return true;
            }
        }
        if (alone_) {
            // What is left of the ranges, for the others to leave work for
            // this worker once it is done.
            uint64_t left = 0;
            for (const Lane& lane : lanes_)
                if (lane.busy) left += lane.unhashed();
            h_.alone_left_ += left - alone_left_;
            alone_left_ = left;
            return true;
        }
        // No more than this worker's share of the work left, so that two long
        // ranges go to two workers rather than two lanes of one, and a worker
        // hashing one range alone finds work left when it is done; and never
        // a range that should run alone: the lanes drain first.
        const uint64_t share = h_.running_ > 1 ? h_.share_of_work() : UINT64_MAX;
        uint64_t taken = 0;
        for (Lane& lane : lanes_) {
            if (lane.busy) continue;
            if (h_.abandoned_ || !h_.can_take() || taken >= std::max<uint64_t>(share, 1)) break;
            if (busy_ > 0 && h_.alone_count(h_.queued_.front().first) > 0) break;
            const bool is_long = h_.is_long(h_.queued_.front().first);
            if (is_long && long_here_ >= h_.long_share()) break;
            const auto [index, range] = h_.take_longest();
            lane.start(index, range, piece_);
            lane.is_long = is_long;
            long_here_ += is_long;
            h_.long_held_ += is_long;
            taken += range.length;
            ++busy_;
        }
        return true;
    }

    void retire(Lane& lane, const uint8_t* digest, std::optional<std::string> failure) {
        lane.busy = false;
        --busy_;
        long_here_ -= lane.is_long;
        h_.complete(lane.index, digest, std::move(failure), lane.is_long);
    }

    // Reads where a lane has less than a block buffered, and finishes ranges
    // whose bytes are all in. False when a lane was freed: it is refilled
    // before the next compression.
    bool read_pieces() {
        // Reads go in range order, so that of two ranges that run into the
        // end of a shrunk file the earlier one fails first.
        order_.clear();
        for (Lane& lane : lanes_)
            if (lane.busy) order_.push_back(&lane);
        std::sort(order_.begin(), order_.end(), [](const Lane* a, const Lane* b) { return a->index < b->index; });

        bool all_busy = true;
        for (Lane* lane : order_) {
            if (h_.abandoned_ || lane->index > h_.first_failure_) {
                lane->busy = false;
                --busy_;
                all_busy = false;
                continue;
            }
            // Refilled at half a piece, not at the last block: lanes that
            // started at different times then still share long runs of
            // blocks, where refilling only empty ones would alternate long
            // compressions with one-block ones. Moving the rest is cheap
            // next to hashing it.
            if (lane->unread() > 0 && lane->buffered() < std::max(block_size, lane->piece / 2)) {
                const size_t left = lane->buffered();
                std::memmove(lane->buffer.get(), lane->buffer.get() + lane->begin, left);
                const size_t wanted = static_cast<size_t>(std::min<uint64_t>(lane->unread(), lane->piece - left));
                const size_t got =
                    h_.file_.read_available(lane->range.offset + lane->read, lane->buffer.get() + left, wanted);
                lane->begin = 0;
                lane->end = left + got;
                lane->read += got;
                if (got < wanted) {
                    retire(*lane, nullptr, h_.failure_(lane->index, lane->range));
                    all_busy = false;
                    continue;
                }
            }
            if (lane->unread() == 0 && lane->buffered() < block_size) {
                SHA256 tail(lane->state, lane->compressed);
                tail.update(lane->buffer.get() + lane->begin, lane->buffered());
                retire(*lane, tail.digest(), std::nullopt);
                all_busy = false;
            }
        }
        return all_busy;
    }

    // Every busy lane holds at least one whole block: all advance by the
    // blocks they have in common, through the kernel planned for their count.
    void compress_together() {
        size_t blocks = SIZE_MAX;
        order_.clear();
        states_.clear();
        data_.clear();
        for (Lane& lane : lanes_)
            if (lane.busy) {
                order_.push_back(&lane);
                states_.push_back(lane.state);
                data_.push_back(lane.buffer.get() + lane.begin);
                blocks = std::min(blocks, lane.buffered() / block_size);
            }
        compressor_.compress(states_, data_, blocks);
        for (Lane* lane : order_) {
            lane->begin += blocks * block_size;
            lane->compressed += blocks * block_size;
        }
    }

    LaneHasher& h_;
    const bool on_caller_;
    std::vector<Lane> lanes_;
    const size_t piece_;
    unsigned int busy_ = 0;
    unsigned int long_here_ = 0;  // lanes holding a long range (LaneHasher::is_long)
    uint64_t alone_left_ = 0;     // this worker's part of LaneHasher::alone_left_
    size_t tail_slot_ = 0;        // this worker's entry in LaneHasher::tails_
    bool alone_ = false;
    std::vector<Lane*> order_;
    LaneCompressor compressor_;
    std::vector<uint32_t*> states_;
    std::vector<const uint8_t*> data_;
};

uint64_t LaneHasher::useful_workers(uint64_t ranges, uint64_t bytes, const Sha256Plan& plan) {
    // One worker's rate: a lane each for as many ranges as the widest
    // kernel holds, or the single-message kernel if that is faster.
    const double lanes = static_cast<double>(std::min<uint64_t>(ranges, plan.widest.lanes));
    const double rate = std::max(plan.single_rate, plan.widest_rate * lanes / plan.widest.lanes);
    const double slower = std::min(1.0, rate / bytes_per_worker_rate);
    const auto per_worker = static_cast<uint64_t>(static_cast<double>(bytes_per_worker) * slower);
    return std::min(ranges, std::max<uint64_t>(1, bytes / std::max<uint64_t>(per_worker, 1)));
}

LaneHasher::LaneHasher(const InputFile& file, unsigned int workers, uint64_t expected_ranges, DigestSink sink,
                       FailureMessage failure, const PollHook& poll, const Sha256Plan& plan)
    : file_(file),
      sink_(std::move(sink)),
      failure_(std::move(failure)),
      poll_(poll),
      plan_(plan),
      workers_(std::max(workers, 1u)),
      expected_ranges_(expected_ranges),
      lanes_per_worker_(1),
      slots_(static_cast<size_t>(std::clamp<uint64_t>(expected_ranges, 1, window_size))),
      tails_(1, 0.0) {}

LaneHasher::~LaneHasher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        if (!finished_) abandoned_ = true;
    }
    ranges_ready_.notify_all();
    threads_.join();
}

unsigned int LaneHasher::workers_for_added() const {
    return static_cast<unsigned int>(std::min<uint64_t>(workers_, std::max<uint64_t>(added_, 1)));
}

void LaneHasher::start_threads(std::unique_lock<std::mutex>&, unsigned int count) {
    started_ = true;
    const uint64_t ranges = std::max(expected_ranges_, added_);
    const uint64_t share = ranges / count + (ranges % count != 0);
    lanes_per_worker_ = static_cast<unsigned int>(std::clamp<uint64_t>(share, 1, plan_.widest.lanes));
    // The threads that start share the work; with none the calling thread
    // does it all.
    running_ = threads_.start(count, [this] { run_worker(); });
}

void LaneHasher::run_worker() {
    try {
        Worker worker(*this, false);
        while (worker.step()) {
        }
    } catch (...) {
        // Only a failure outside the ranges' own reads lands here (an
        // allocation): the call cannot go on.
        record_worker_error(std::current_exception());
    }
}

void LaneHasher::run_here(std::unique_lock<std::mutex>& lock) {
    if (running_ == 0) {
        const uint64_t queued = queued_.size();
        lanes_per_worker_ = static_cast<unsigned int>(std::clamp<uint64_t>(queued, 1, plan_.widest.lanes));
    }
    lock.unlock();
    {
        Worker here(*this, true);
        for (;;) {
            bool more = false;
            try {
                more = here.step();
            } catch (...) {
                record_worker_error(std::current_exception());
            }
            if (!more) break;
            if (poll_) poll_caller(lock);
        }
    }
    lock.lock();
}

void LaneHasher::record_worker_error(std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!worker_error_) worker_error_ = std::move(error);
        abandoned_ = true;
    }
    ranges_ready_.notify_all();
    progress_.notify_all();
}

void LaneHasher::abandon(std::unique_lock<std::mutex>& lock) {
    abandoned_ = true;
    lock.unlock();
    ranges_ready_.notify_all();
    lock.lock();
}

template <class Done>
void LaneHasher::wait_for_progress(std::unique_lock<std::mutex>& lock, Done done) {
    if (!poll_) {
        progress_.wait(lock, done);
        return;
    }
    while (!progress_.wait_for(lock, poll_interval, done)) {
        lock.unlock();
        poll_caller(lock);
        lock.lock();
    }
}

void LaneHasher::poll_caller(std::unique_lock<std::mutex>& unlocked) {
    try {
        poll_();
    } catch (...) {
        unlocked.lock();
        abandon(unlocked);
        throw;
    }
}

void LaneHasher::drop_queued_after(uint64_t failed) {
    std::erase_if(queued_, [&](const std::pair<uint64_t, uint64_t>& queued) {
        const bool after = queued.second > failed;
        if (after) queued_bytes_ -= queued.first;
        return after;
    });
    std::make_heap(queued_.begin(), queued_.end(), runs_later);
}

std::pair<uint64_t, ByteRange> LaneHasher::take_longest() {
    const uint64_t index = queued_.front().second;
    queued_bytes_ -= queued_.front().first;
    std::pop_heap(queued_.begin(), queued_.end(), runs_later);
    queued_.pop_back();
    return {index, slots_[index % slots_.size()].range};
}

size_t LaneHasher::alone_count(uint64_t length) const {
    // In a full group a range advances at one lane's part of the multi-message
    // rate, alone at the single-message rate but holding a whole worker. The
    // queued ranges that could go alone are weighed longest first: sending
    // the k longest alone, the call takes at least
    // - what the ranges in hand still need;
    // - the longest alone;
    // - all the work at the rates it then runs at, with what the workers
    //   hashing alone have left, shared by all the workers;
    // - the longest left to the lanes at one lane's rate, after the alone
    //   work of its worker when every worker has some.
    // The k of the least time go alone: none unless some k > 0 is strictly
    // faster than leaving them all in lanes. The queue must hold all the
    // work for that: while the caller is still adding the ranges it expects
    // (the chunker, as its search finds cuts), none go alone.
    if (running_ < 2 || length < min_alone_bytes || (!closed_ && added_ < expected_ranges_)) return 0;
    std::vector<double> candidates;
    for (const auto& [queued_length, index] : queued_)
        if (queued_length >= min_alone_bytes) candidates.push_back(double(queued_length));
    std::sort(candidates.begin(), candidates.end(), std::greater<>());
    const double workers = running_;
    const double in_hand = *std::max_element(tails_.begin(), tails_.end());
    const double hashing_alone = double(alone_left_) / plan_.single_rate;
    double best = 0;
    size_t best_k = 0;
    double alone_bytes = 0;
    for (size_t k = 0; k <= candidates.size(); ++k) {
        if (k > 0) alone_bytes += candidates[k - 1];
        const double alone_time = alone_bytes / plan_.single_rate;
        const double lanes_longest = k < candidates.size() ? candidates[k] / lane_rate() : 0;
        const double time = std::max(
            {in_hand, k > 0 ? candidates[0] / plan_.single_rate : 0.0,
             (hashing_alone + alone_time + (double(queued_bytes_) - alone_bytes) / plan_.widest_rate) / workers,
             lanes_longest + (double(k) >= workers ? alone_time / workers : 0)});
        if (k == 0 || time < best) {
            best = time;
            best_k = k;
        }
    }
    return best_k;
}

uint64_t LaneHasher::share_of_work() const {
    // A byte hashed alone takes as long as widest_rate / single_rate bytes in lanes.
    const double alone = double(alone_left_) * plan_.widest_rate / plan_.single_rate;
    return static_cast<uint64_t>((double(queued_bytes_) + alone) / running_);
}

bool LaneHasher::is_long(uint64_t length) const {
    return running_ > 1 && length > added_bytes_ / (uint64_t(free_workers()) * lanes_per_worker_);
}

unsigned int LaneHasher::long_share() const {
    uint64_t count = long_held_;
    for (const auto& queued : queued_) count += is_long(queued.first);
    return static_cast<unsigned int>(count / free_workers() + (count % free_workers() != 0));
}

void LaneHasher::grow_window() {
    std::vector<Slot> bigger(std::min<size_t>(window_size, std::max<size_t>(2 * slots_.size(), 64)));
    for (uint64_t i = emitted_; i < added_; ++i) bigger[i % bigger.size()] = std::move(slots_[i % slots_.size()]);
    slots_.swap(bigger);
}

void LaneHasher::add(const ByteRange& range) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!failing() && added_ - emitted_ == slots_.size()) {
        if (slots_.size() < window_size) {
            grow_window();
        } else {
            if (!started_) start_threads(lock, std::max(workers_for_added(), 1u));
            if (running_ == 0) run_here(lock);
            else wait_for_progress(lock, [this] { return failing() || added_ - emitted_ < slots_.size(); });
        }
    }
    if (failing()) throw_failure(lock);
    const uint64_t index = added_++;
    slots_[index % slots_.size()] = Slot{range, {}, std::nullopt, false};
    queued_.emplace_back(range.length, index);
    std::push_heap(queued_.begin(), queued_.end(), runs_later);
    queued_bytes_ += range.length;
    added_bytes_ += range.length;
    if (!started_) {
        // Once the ranges the caller expects are in, so that the longest
        // start first; earlier when much has waited a while for a caller
        // that finds its ranges slowly.
        if (index == 0) first_added_ = std::chrono::steady_clock::now();
        if (queued_bytes_ >= early_start_bytes && std::chrono::steady_clock::now() - first_added_ >= early_start_after)
            start_threads(lock, workers_);
        else if (added_ >= expected_ranges_ && workers_for_added() > 1) start_threads(lock, workers_for_added());
        return;
    }
    if (running_ > 0) {
        lock.unlock();
        ranges_ready_.notify_one();
    }
}

void LaneHasher::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    if (!started_ && !failing()) {
        if (workers_for_added() > 1) start_threads(lock, workers_for_added());
        else started_ = true;
    }
    if (running_ == 0) {
        run_here(lock);
    } else {
        lock.unlock();
        ranges_ready_.notify_all();
        lock.lock();
        wait_for_progress(lock, [this] { return failing() || emitted_ == added_; });
    }
    if (failing()) throw_failure(lock);
    finished_ = true;
}

void LaneHasher::throw_failure(std::unique_lock<std::mutex>& lock) {
    // The ranges before the failed one still run; one of them may fail too,
    // and that earlier failure is the one to report.
    if (running_ == 0) run_here(lock);
    else wait_for_progress(lock, [this] { return error_reached_ || worker_error_; });
    if (worker_error_) std::rethrow_exception(worker_error_);
    throw std::runtime_error(*slots_[emitted_ % slots_.size()].failure);
}

void LaneHasher::complete(uint64_t index, const uint8_t* digest, std::optional<std::string> failure,
                          bool was_long) {
    std::unique_lock<std::mutex> lock(mutex_);
    long_held_ -= was_long;
    Slot& slot = slots_[index % slots_.size()];
    if (digest) std::memcpy(slot.digest, digest, sizeof slot.digest);
    const bool first_failed = failure && index < first_failure_;
    if (first_failed) {
        first_failure_ = index;
        drop_queued_after(index);
    }
    slot.failure = std::move(failure);
    slot.done = true;
    // One thread at a time passes the finished ranges at the head of the
    // window to the sink, in order; it goes on with those that finish
    // meanwhile, so none is left behind.
    bool room_made = false;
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
        uint8_t digest_copy[32];
        std::memcpy(digest_copy, next.digest, sizeof digest_copy);
        emitting_ = true;
        lock.unlock();
        std::exception_ptr sink_error;
        try {
            sink_(emitted_, range, digest_copy);
        } catch (...) {
            sink_error = std::current_exception();
        }
        lock.lock();
        emitting_ = false;
        if (sink_error) {
            worker_error_ = sink_error;
            abandoned_ = true;
            ranges_ready_.notify_all();
            break;
        }
        room_made = room_made || added_ - emitted_ == slots_.size();
        slots_[emitted_ % slots_.size()].done = false;
        ++emitted_;
    }
    // The caller waits in add() for room in a full window, in finish() for
    // the last digest, and for a failure. Waking it for every range costs
    // context switches on the cores the workers need.
    if (room_made || first_failed || emitted_ == added_ || error_reached_ || worker_error_) progress_.notify_all();
}

}  // namespace vornak

#include "lane_hasher.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sha256.hpp"

namespace vornak {

namespace {

constexpr size_t block_size = 64;

}  // namespace

// One message in progress: bytes [begin, end) of `buffer` are read but not
// yet compressed, `read` bytes of the range have been read so far.
struct LaneHasher::Lane {
    std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(piece_size + block_size);
    bool busy = false;
    uint64_t index = 0;
    ByteRange range;
    uint64_t read = 0;
    size_t begin = 0;
    size_t end = 0;
    uint64_t compressed = 0;
    uint32_t state[8];

    size_t buffered() const { return end - begin; }
    uint64_t unread() const { return range.length - read; }

    void start(uint64_t i, const ByteRange& r) {
        busy = true;
        index = i;
        range = r;
        read = compressed = 0;
        begin = end = 0;
        std::memcpy(state, SHA256::initial_state, sizeof state);
    }
};

LaneHasher::LaneHasher(const InputFile& file, unsigned int workers, uint64_t expected_ranges, DigestSink sink,
                       FailureMessage failure, const Sha256MultiKernel& kernel,
                       const std::vector<Sha256MultiKernelRate>& rates)
    : file_(file),
      sink_(std::move(sink)),
      failure_(std::move(failure)),
      kernel_(kernel),
      kernels_by_width_(sha256_multi_kernels_by_width(rates, kernel)),
      slots_(window_size),
      pool_(std::in_place, std::max(workers, 1u)) {
    const unsigned int count = std::max(workers, 1u);
    const uint64_t share = expected_ranges / count + (expected_ranges % count != 0);
    lanes_per_worker_ = static_cast<unsigned int>(std::clamp<uint64_t>(share, 1, kernel_.lanes));
    try {
        for (unsigned int i = 0; i < count; ++i) pool_->enqueue([this] { run_worker(); });
    } catch (...) {
        abandoned_ = true;
        ranges_ready_.notify_all();
        throw;
    }
}

LaneHasher::~LaneHasher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        if (!finished_) abandoned_ = true;
    }
    ranges_ready_.notify_all();
}

void LaneHasher::add(const ByteRange& range) {
    std::unique_lock<std::mutex> lock(mutex_);
    progress_.wait(lock, [this] { return failing() || added_ - emitted_ < window_size; });
    if (failing()) throw_failure(lock);
    slots_[added_ % window_size] = Slot{range, {}, std::nullopt, false};
    ++added_;
    lock.unlock();
    ranges_ready_.notify_one();
}

void LaneHasher::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    ranges_ready_.notify_all();
    progress_.wait(lock, [this] { return failing() || emitted_ == added_; });
    if (failing()) throw_failure(lock);
    finished_ = true;
}

void LaneHasher::throw_failure(std::unique_lock<std::mutex>& lock) {
    // The ranges before the failed one are still running; one of them may
    // fail too, and that earlier failure is the one to report.
    progress_.wait(lock, [this] { return error_reached_ || worker_error_; });
    if (worker_error_) std::rethrow_exception(worker_error_);
    throw std::runtime_error(*slots_[emitted_ % window_size].failure);
}

void LaneHasher::complete(uint64_t index, const uint8_t* digest, std::optional<std::string> failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[index % window_size];
    if (digest) std::memcpy(slot.digest, digest, sizeof slot.digest);
    slot.failure = std::move(failure);
    slot.done = true;
    while (!error_reached_ && emitted_ < added_) {
        Slot& next = slots_[emitted_ % window_size];
        if (!next.done) break;
        if (next.failure) {
            error_reached_ = true;
            break;
        }
        sink_(emitted_, next.range, next.digest);
        next.done = false;
        ++emitted_;
    }
    progress_.notify_all();
}

bool LaneHasher::take_ranges(std::vector<Lane>& lanes, unsigned int& busy) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto can_take = [this] { return !abandoned_ && first_failure_ == no_failure && taken_ < added_; };
    if (busy == 0) {
        ranges_ready_.wait(lock, [&] { return can_take() || abandoned_ || first_failure_ != no_failure || closed_; });
        if (!can_take()) return false;
    }
    for (Lane& lane : lanes) {
        if (!can_take()) break;
        if (lane.busy) continue;
        lane.start(taken_, slots_[taken_ % window_size].range);
        ++taken_;
        ++busy;
    }
    return true;
}

void LaneHasher::run_worker() {
    try {
        work();
    } catch (...) {
        // Only a failure outside the ranges' own reads lands here (the sink
        // or an allocation): the call cannot go on.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!worker_error_) worker_error_ = std::current_exception();
            abandoned_ = true;
        }
        ranges_ready_.notify_all();
        progress_.notify_all();
    }
}

void LaneHasher::work() {
    std::vector<Lane> lanes(lanes_per_worker_);
    std::vector<Lane*> order;
    order.reserve(lanes.size());
    // Idle lanes in a kernel group compress a busy lane's data into these.
    std::vector<uint32_t> scratch_states(8 * kernel_.lanes);
    std::vector<uint32_t*> states(kernel_.lanes);
    std::vector<const uint8_t*> data(kernel_.lanes);
    unsigned int busy = 0;

    const auto retire = [&](Lane& lane, const uint8_t* digest, std::optional<std::string> failure) {
        lane.busy = false;
        --busy;
        complete(lane.index, digest, std::move(failure));
    };

    while (take_ranges(lanes, busy)) {
        // Reads go in range order, so that of two ranges that run into the
        // end of a shrunk file the earlier one fails first.
        order.clear();
        for (Lane& lane : lanes)
            if (lane.busy) order.push_back(&lane);
        std::sort(order.begin(), order.end(), [](const Lane* a, const Lane* b) { return a->index < b->index; });

        bool lane_freed = false;
        for (Lane* lane : order) {
            if (abandoned_ || lane->index > first_failure_) {
                lane->busy = false;
                --busy;
                lane_freed = true;
                continue;
            }
            if (lane->unread() > 0 && lane->buffered() < block_size) {
                const size_t left = lane->buffered();
                std::memmove(lane->buffer.get(), lane->buffer.get() + lane->begin, left);
                const size_t wanted = static_cast<size_t>(std::min<uint64_t>(lane->unread(), piece_size));
                const size_t got =
                    file_.read_available(lane->range.offset + lane->read, lane->buffer.get() + left, wanted);
                lane->begin = 0;
                lane->end = left + got;
                lane->read += got;
                if (got < wanted) {
                    uint64_t expected = first_failure_.load();
                    while (lane->index < expected && !first_failure_.compare_exchange_weak(expected, lane->index)) {
                    }
                    retire(*lane, nullptr, failure_(lane->index, lane->range));
                    lane_freed = true;
                    continue;
                }
            }
            if (lane->unread() == 0 && lane->buffered() < block_size) {
                SHA256 tail(lane->state, lane->compressed);
                tail.update(lane->buffer.get() + lane->begin, lane->buffered());
                retire(*lane, tail.digest(), std::nullopt);
                lane_freed = true;
            }
        }
        if (busy == 0 || lane_freed) continue;

        // Every busy lane now holds at least one whole block.
        size_t blocks = SIZE_MAX;
        order.clear();
        for (Lane& lane : lanes)
            if (lane.busy) {
                order.push_back(&lane);
                blocks = std::min(blocks, lane.buffered() / block_size);
            }
        const Sha256MultiKernel& k = kernels_by_width_[order.size()];
        for (size_t first = 0; first < order.size(); first += k.lanes) {
            const size_t width = std::min<size_t>(order.size() - first, k.lanes);
            for (unsigned int i = 0; i < k.lanes; ++i) {
                Lane* lane = order[first + std::min<size_t>(i, width - 1)];
                states[i] = i < width ? lane->state : &scratch_states[8 * i];
                data[i] = lane->buffer.get() + lane->begin;
            }
            k.compress(states.data(), data.data(), blocks);
        }
        for (Lane* lane : order) {
            lane->begin += blocks * block_size;
            lane->compressed += blocks * block_size;
        }
    }
}

}  // namespace vornak

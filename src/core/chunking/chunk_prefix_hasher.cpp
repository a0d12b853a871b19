#include "chunking/chunk_prefix_hasher.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/tuning.hpp"

namespace vornak {

namespace {

constexpr size_t all_chunks = std::numeric_limits<size_t>::max();

}  // namespace

ChunkPrefixHasher::ChunkPrefixHasher(const uint8_t* bytes, uint64_t min_chunk, bool own_thread)
    : bytes_(bytes), min_chunk_(min_chunk), keep_(all_chunks) {
    // Where no thread starts, the caller's thread hashes instead.
    if (own_thread) threaded_ = thread_.start(1, [this] { run(); }) == 1;
    // On the caller's thread, a chain of chunks hashed one by one would
    // forgo the lanes that hash the rest side by side: only the first chunk
    // is hashed as it is read.
    if (!threaded_) keep_ = 1;
}

ChunkPrefixHasher::~ChunkPrefixHasher() {
    if (!threaded_) return;
    tell([this] { stopping_ = true; });
    thread_.join();
}

template <class Change>
void ChunkPrefixHasher::tell(Change change) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        change();
    }
    if (threaded_) changed_.notify_one();
}

void ChunkPrefixHasher::held(uint64_t end) {
    tell([&] { held_ = end; });
}

void ChunkPrefixHasher::clear_to(uint64_t position) {
    tell([&] { clear_ = std::max(clear_, position); });
}

void ChunkPrefixHasher::cut(uint64_t end) {
    tell([&] { ends_.push_back(end); });
}

bool ChunkPrefixHasher::has_work(uint64_t& limit, bool& chunk_ends) const {
    const size_t chunk = digests_.size();
    if (stopping_ || chunk >= keep_) return false;
    if (chunk < ends_.size()) {
        limit = std::min(ends_[chunk], held_);
        chunk_ends = ends_[chunk] <= held_;
    } else {
        // A chunk that is not the last holds at least min_chunk bytes
        // (added only as far as the bytes held: min_chunk may be near 2^64).
        limit = std::max(std::min(held_, clear_), chunk_start_ + std::min(min_chunk_, held_ - chunk_start_));
        chunk_ends = false;
    }
    return limit > position_ || chunk_ends;
}

void ChunkPrefixHasher::advance(uint64_t limit, bool chunk_ends, uint64_t step,
                                std::unique_lock<std::mutex>& lock) {
    const uint64_t to = limit - position_ > step ? position_ + step : limit;
    const bool finished = chunk_ends && to == limit;
    lock.unlock();
    engine_.update(bytes_ + position_, static_cast<size_t>(to - position_));
    position_ = to;
    Sha256Digest digest{};
    if (finished) {
        std::memcpy(digest.data(), engine_.digest(), digest.size());
        engine_ = SHA256();
        chunk_start_ = to;
    }
    lock.lock();
    if (finished) digests_.push_back(digest);
}

void ChunkPrefixHasher::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    try {
        for (;;) {
            uint64_t limit = 0;
            bool chunk_ends = false;
            if (has_work(limit, chunk_ends)) {
                // A stop is seen within a millisecond, and the lock costs
                // nothing at that distance.
                advance(limit, chunk_ends, tuning::prefix_thread_step, lock);
                continue;
            }
            if (stopping_) break;
            // Its chunks hashed, it waits to be told what to do next.
            if (digests_.size() >= keep_ && then_) {
                const std::function<void()> then = std::move(*then_);
                lock.unlock();
                if (then) then();
                lock.lock();
                break;
            }
            changed_.wait(lock);
        }
    } catch (...) {
        failure_ = std::current_exception();
    }
    done_ = true;
    changed_.notify_all();
}

void ChunkPrefixHasher::hash_known() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t limit = 0;
    bool chunk_ends = false;
    while (has_work(limit, chunk_ends))
        advance(limit, chunk_ends, std::numeric_limits<uint64_t>::max(), lock);
}

size_t ChunkPrefixHasher::stop_taking() {
    size_t kept = 0;
    tell([&] { kept = keep_ = std::min({keep_, ends_.size(), digests_.size() + 1}); });
    if (!threaded_) hash_known();
    return kept;
}

void ChunkPrefixHasher::then(std::function<void()> then) {
    tell([&] { then_ = std::move(then); });
}

std::vector<Sha256Digest> ChunkPrefixHasher::finish(const PollHook& poll_hook) {
    // A thread the scheduler has still not run (the other CPUs busy: it may
    // wait a tick) has hashed nothing: the caller hashes its chunk now
    // rather than wait for it.
    if (threaded_ && thread_.withdraw_unstarted() == 1) {
        threaded_ = false;
        hash_known();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (threaded_) {
        // A thread told nothing more has nothing more to do.
        if (!then_) then_.emplace();
        changed_.notify_all();
        wait_polling(changed_, lock, [this] { return done_; }, poll_hook);
        if (failure_) std::rethrow_exception(failure_);
    }
    return std::move(digests_);
}

}  // namespace vornak

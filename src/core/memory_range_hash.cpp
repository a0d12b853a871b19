#include "memory_range_hash.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <numeric>
#include <vector>

#include "worker_group.hpp"
#include "sha256.hpp"

namespace vornak {

MemoryLanes::MemoryLanes(const Sha256Plan& plan) : plan_(plan), compressor_(plan) {
    busy_.reserve(plan.widest.lanes);
    states_.reserve(plan.widest.lanes);
    pointers_.reserve(plan.widest.lanes);
}

bool MemoryLanes::start(const uint8_t* data, uint64_t length, Sha256Digest& digest, uint64_t tag) {
    Lane lane{data, length, 0, &digest, tag, {}};
    std::memcpy(lane.state, SHA256::initial_state, sizeof lane.state);
    if (length < block_bytes) {
        finish(lane);
        return false;
    }
    busy_.push_back(lane);
    return true;
}

uint64_t MemoryLanes::compress() {
    uint64_t blocks = UINT64_MAX;
    states_.clear();
    pointers_.clear();
    for (Lane& lane : busy_) {
        blocks = std::min(blocks, (lane.length - lane.done) / block_bytes);
        states_.push_back(lane.state);
        pointers_.push_back(lane.data + lane.done);
    }
    compressor_.compress(states_, pointers_, static_cast<size_t>(blocks));
    return blocks;
}

void MemoryLanes::finish(const Lane& lane) {
    SHA256 tail(lane.state, lane.done);
    tail.update(lane.data + lane.done, static_cast<size_t>(lane.length - lane.done));
    std::memcpy(lane.digest->data(), tail.digest(), lane.digest->size());
}

namespace {

// Hashes the ranges named by `indices` through one thread's lanes.
void hash_through_lanes(const uint8_t* data, std::span<const ByteRange> ranges, std::span<const size_t> indices,
                        std::span<Sha256Digest> digests, const PollHook& poll_hook, const Sha256Plan& plan) {
    MemoryLanes lanes(plan);
    hash_in_lanes(
        lanes, indices.size(),
        [&](size_t k) {
            const size_t index = indices[k];
            return LaneMessage{data + ranges[index].offset, ranges[index].length, &digests[index]};
        },
        poll_hook);
}

}  // namespace

void hash_ranges_in_memory(const uint8_t* data, std::span<const ByteRange> ranges, std::span<Sha256Digest> digests,
                           const PollHook& poll_hook, const Sha256Plan& plan, unsigned int workers) {
    // Longest first: the lanes then run long together, and a range much
    // longer than the rest ends up alone, where the plan's kernel for one
    // lane is the single-message one.
    std::vector<size_t> order(ranges.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return ranges[a].length > ranges[b].length; });
    workers = static_cast<unsigned int>(std::clamp<size_t>(workers, 1, std::max<size_t>(order.size(), 1)));
    if (workers == 1) return hash_through_lanes(data, ranges, order, digests, poll_hook, plan);

    // Threads take batches in turn, each as many as a lane group holds but
    // no more than a share of the whole, so a thread that starts late (or
    // never) leaves its part to the others instead of being waited for.
    const size_t batch = std::clamp<size_t>(order.size() / (2 * size_t{workers}), 1, plan.widest.lanes);
    std::atomic<size_t> taken{0};
    std::atomic<bool> stopping{false};
    const auto take_batches = [&](const PollHook& hook) {
        for (;;) {
            const size_t first = taken.fetch_add(batch);
            if (first >= order.size() || stopping) return;
            const size_t count = std::min(batch, order.size() - first);
            hash_through_lanes(data, ranges, std::span(order).subspan(first, count), digests, hook, plan);
        }
    };
    // Joins the helpers however this function is left.
    WorkerGroup helpers;
    helpers.start(workers - 1, [&] {
        try {
            take_batches({});
        } catch (...) {
            stopping = true;
            throw;  // kept by the group
        }
    });
    try {
        take_batches(poll_hook);
    } catch (...) {
        stopping = true;
        throw;  // the helpers finish their batch and are joined on the way out
    }
    helpers.join();
    if (const std::exception_ptr failure = helpers.failure()) std::rethrow_exception(failure);
}

}  // namespace vornak

#include "memory_range_hash.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include "exception_state.hpp"
#include "lane_compressor.hpp"
#include "sha256.hpp"

namespace vornak {

namespace {

constexpr size_t block_size = 64;

struct Lane {
    size_t index;
    uint64_t done;  // bytes compressed
    uint32_t state[8];
};

// Hashes the ranges named by `indices` through one thread's lanes.
void hash_through_lanes(const uint8_t* data, std::span<const ByteRange> ranges, std::span<const size_t> indices,
                        std::span<Sha256Digest> digests, const PollHook& poll_hook, const Sha256Plan& plan) {
    const auto finish = [&](size_t index, const uint32_t state[8], uint64_t done) {
        const ByteRange& range = ranges[index];
        SHA256 tail(state, done);
        tail.update(data + range.offset + done, static_cast<size_t>(range.length - done));
        std::memcpy(digests[index].data(), tail.digest(), digests[index].size());
    };

    LaneCompressor compressor(plan);
    std::vector<Lane> busy;
    busy.reserve(plan.widest.lanes);
    std::vector<uint32_t*> states;
    std::vector<const uint8_t*> pointers;
    for (size_t next = 0;;) {
        while (busy.size() < plan.widest.lanes && next < indices.size()) {
            const size_t index = indices[next++];
            if (ranges[index].length < block_size) {
                finish(index, SHA256::initial_state, 0);
                continue;
            }
            Lane& lane = busy.emplace_back(Lane{index, 0, {}});
            std::memcpy(lane.state, SHA256::initial_state, sizeof lane.state);
        }
        if (busy.empty()) return;
        uint64_t blocks = UINT64_MAX;
        states.clear();
        pointers.clear();
        for (Lane& lane : busy) {
            const ByteRange& range = ranges[lane.index];
            blocks = std::min(blocks, (range.length - lane.done) / block_size);
            states.push_back(lane.state);
            pointers.push_back(data + range.offset + lane.done);
        }
        compressor.compress(states, pointers, static_cast<size_t>(blocks));
        // Lanes left with less than a block finish; the rest go on together.
        for (size_t i = busy.size(); i-- > 0;) {
            Lane& lane = busy[i];
            lane.done += blocks * block_size;
            if (ranges[lane.index].length - lane.done >= block_size) continue;
            finish(lane.index, lane.state, lane.done);
            busy[i] = busy.back();
            busy.pop_back();
        }
        poll(poll_hook);
    }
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
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto take_batches = [&](const PollHook& hook) {
        for (;;) {
            const size_t first = taken.fetch_add(batch);
            if (first >= order.size() || stopping) return;
            const size_t count = std::min(batch, order.size() - first);
            hash_through_lanes(data, ranges, std::span(order).subspan(first, count), digests, hook, plan);
        }
    };
    {
        std::vector<std::thread> helpers;
        // Joins the helpers however this block is left.
        struct JoinAll {
            std::vector<std::thread>& threads;
            ~JoinAll() {
                for (std::thread& thread : threads) thread.join();
            }
        } join_all{helpers};
        try {
            for (unsigned int i = 1; i < workers; ++i)
                helpers.emplace_back([&] {
                    reserve_exception_state();
                    try {
                        take_batches({});
                    } catch (...) {
                        stopping = true;
                        const std::lock_guard<std::mutex> lock(failure_mutex);
                        if (!failure) failure = std::current_exception();
                    }
                });
        } catch (const std::system_error&) {
            // Threads the system refuses are done without.
        }
        try {
            take_batches(poll_hook);
        } catch (...) {
            stopping = true;
            throw;  // the helpers finish their batch and are joined on the way out
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vornak

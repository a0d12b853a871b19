#include "memory_range_hash.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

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

}  // namespace

void hash_ranges_in_memory(const uint8_t* data, std::span<const ByteRange> ranges, std::span<Sha256Digest> digests,
                           const PollHook& poll_hook, const Sha256Plan& plan) {
    // Longest first: the lanes then run long together, and a range much
    // longer than the rest ends up alone, where the plan's kernel for one
    // lane is the single-message one.
    std::vector<size_t> order(ranges.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return ranges[a].length > ranges[b].length; });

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
        while (busy.size() < plan.widest.lanes && next < order.size()) {
            const size_t index = order[next++];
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

}  // namespace vornak

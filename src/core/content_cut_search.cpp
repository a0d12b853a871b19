#include "content_cut_search.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "gear_table.hpp"

namespace vornak {

namespace {

// Moves the k low bits of a hash to the top of the word and back. With k = 0
// no bit matters and every byte is a hit: a word that is always 0.
uint64_t to_top(uint64_t h, unsigned k) { return k == 0 ? 0 : h << (64 - k); }
uint64_t from_top(uint64_t top, unsigned k) { return k == 0 ? 0 : top >> (64 - k); }

size_t roll_bytes(std::span<const uint8_t> bytes, uint64_t& top, const uint64_t* gear) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        top = (top << 1) + gear[bytes[i]];
        if (top == 0) return i;
    }
    return bytes.size();
}

// One round: lane j rolls block j of `round` (bytes [j * block, (j + 1) * block)).
// The k tracked bits after a byte depend on that byte and the k - 1 before it
// alone, so a lane after the first starts from 0 k - 1 bytes before its block
// (bytes of the same chunk, as the block is longer) instead of waiting for the
// lane before it.
// Returns the index in the round of the first hit in file order, or
// search_lanes * block; on a miss `top` becomes the last lane's word.
template <size_t... Lane>
size_t search_round(const uint8_t* round, size_t block, uint64_t& top, const uint64_t* gear, unsigned k,
                    std::index_sequence<Lane...>) {
    uint64_t lane_top[] = {(Lane == 0 ? top : 0)...};
    const uint8_t* lane_bytes[] = {(round + Lane * block)...};
    for (size_t back = k == 0 ? 0 : k - 1; back > 0; --back)
        ((Lane == 0 ? void()
                    : void(lane_top[Lane] = (lane_top[Lane] << 1) + gear[*(lane_bytes[Lane] - back)])),
         ...);
    const auto roll_lanes = [&](size_t i) {
        ((lane_top[Lane] = (lane_top[Lane] << 1) + gear[lane_bytes[Lane][i]]), ...);
    };

    // Each lane's test is a branch almost never taken; noting which lane hit
    // also keeps the compiler from merging the tests into slower flag
    // arithmetic.
    size_t first_lane = 0;
    size_t i = 0;
    while (i < block) {
        roll_lanes(i);
        if (((lane_top[Lane] == 0 && (first_lane = Lane, true)) || ...)) break;
        ++i;
    }
    if (i == block) {
        top = lane_top[sizeof...(Lane) - 1];
        return search_lanes * block;
    }
    // A hit in a later lane wins only if the lanes before it have none in the
    // rest of their blocks.
    size_t hit = first_lane * block + i;
    while (hit >= block && ++i < block) {
        roll_lanes(i);
        ((hit = lane_top[Lane] == 0 ? std::min(hit, Lane * block + i) : hit), ...);
    }
    return hit;
}

}  // namespace

ContentCutSearch::ContentCutSearch(uint64_t mask, size_t block)
    : mask_bits_(static_cast<unsigned>(std::countr_one(mask))), block_(block) {
    const std::array<uint64_t, 256>& gear = gear_table();
    for (size_t b = 0; b < 256; ++b) top_gear_[b] = to_top(gear[b], mask_bits_);
}

size_t ContentCutSearch::find(std::span<const uint8_t> bytes, uint64_t& h) const {
    constexpr auto lanes = std::make_index_sequence<search_lanes>{};
    uint64_t top = to_top(h, mask_bits_);
    size_t offset = 0;
    size_t hit = 0;
    while (bytes.size() - offset >= search_lanes * block_) {
        hit = search_round(bytes.data() + offset, block_, top, top_gear_.data(), mask_bits_, lanes);
        if (hit < search_lanes * block_) return offset + hit;
        offset += search_lanes * block_;
    }
    // The rest, shorter than a round: one round of shorter blocks if they are
    // still long enough to be worth it, then byte by byte.
    const size_t rest_block = (bytes.size() - offset) / search_lanes;
    if (rest_block >= min_search_block) {
        hit = search_round(bytes.data() + offset, rest_block, top, top_gear_.data(), mask_bits_, lanes);
        if (hit < search_lanes * rest_block) return offset + hit;
        offset += search_lanes * rest_block;
    }
    hit = offset + roll_bytes(bytes.subspan(offset), top, top_gear_.data());
    h = from_top(top, mask_bits_);
    return hit;
}

size_t ContentCutSearch::block_for(uint64_t mask) {
    return static_cast<size_t>(std::clamp<uint64_t>((mask >> 6) + 1, min_search_block, 16 * 1024));
}

}  // namespace vornak

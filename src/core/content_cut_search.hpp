#pragma once
// The search for the next content cut: the first byte after which the gear
// hash has all its masked bits zero. The hash is one serial chain (each byte
// waits for the previous one), so a long stretch is searched as several
// independent lanes over consecutive blocks that the processor runs side by
// side; the answer is the same as rolling byte by byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vornak {

// Lanes searched side by side.
inline constexpr size_t search_lanes = 4;

// Smallest lane block: a lane restarts from the bytes just before its block,
// which must lie in the stretch searched.
inline constexpr size_t min_search_block = 64;

class ContentCutSearch {
public:
    // `mask` is 2^k - 1 with k < 64. `block` (at least min_search_block) is
    // the bytes per lane and round; a hit costs at most one round of
    // search_lanes blocks of extra reading, and stretches too short for a
    // round are rolled byte by byte.
    ContentCutSearch(uint64_t mask, size_t block);
    explicit ContentCutSearch(uint64_t mask) : ContentCutSearch(mask, block_for(mask)) {}

    // Rolls `bytes` into h (h = (h << 1) + GEAR[b]) and returns the index of
    // the first byte after which (h & mask) == 0, or bytes.size() when there
    // is none. On a miss the masked bits of h are those after the last byte
    // (the rest may differ: nothing reads them); on a hit h is unspecified.
    // Every byte of `bytes` must belong to the current chunk.
    size_t find(std::span<const uint8_t> bytes, uint64_t& h) const;

    // The block that suits `mask`: a round of about 1/16 of the mean distance
    // between content cuts (mask + 1), so little is searched past a cut, yet
    // long enough that restarting the lanes (k - 1 bytes each) costs little.
    static size_t block_for(uint64_t mask);

private:
    // Only the k masked bits of h matter; kept in the top k bits of a word
    // (h << (64 - k)), the test for a cut is a test for zero.
    std::array<uint64_t, 256> top_gear_;
    unsigned mask_bits_;
    size_t block_;
};

}  // namespace vornak

// Advanced SIMD gear scan kernel, in two passes over blocks that stay in the
// L1 cache: the first looks up GEAR's low byte for every byte, through four
// 64-byte table lookups, each filling in the bytes whose value falls in its
// quarter of the table; the second marks each 64-byte word's positions from
// unaligned loads of the first pass's output (x[64 + i] holds the lookup of
// byte i of the block, x[0, 64) that of the 64 bytes before it), which is
// cheaper than shifting bytes across a vector.

#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "chunking/gear/gear_scan.hpp"
#include "chunking/gear/gear_scan_processor_kernels.hpp"
#include "chunking/gear/gear_table.hpp"

namespace vornak {

namespace {

constexpr size_t gear_block_words = 64;

// `lookup_into(out, in)` stores the lookups of the `Width` bytes at `in` to
// `out`; `word_marks(at)` returns the 64 marks of the word whose lookups start
// at `at`. `bytes` must have 64 readable bytes before it.
template <size_t Width, class LookupInto, class WordMarks>
void gear_scan_in_blocks(const uint8_t* bytes, size_t words, uint64_t* masks, LookupInto lookup_into,
                         WordMarks word_marks) {
    alignas(64) uint8_t x[64 + 64 * gear_block_words];
    for (size_t i = 0; i < 64; i += Width) lookup_into(x + i, bytes - 64 + i);
    for (size_t done = 0; done < words;) {
        const size_t count = std::min(gear_block_words, words - done);
        const uint8_t* in = bytes + 64 * done;
        for (size_t i = 0; i < 64 * count; i += Width) lookup_into(x + 64 + i, in + i);
        for (size_t w = 0; w < count; ++w) masks[done + w] = word_marks(x + 64 + 64 * w);
        std::memcpy(x, x + 64 * count, 64);
        done += count;
    }
}

struct LowGearLookup {
    uint8x16x4_t quarters[4];

    explicit LowGearLookup(const uint8_t* low) {
        for (int q = 0; q < 4; ++q) quarters[q] = vld1q_u8_x4(low + 64 * q);
    }

    uint8x16_t operator()(uint8x16_t b) const {
        // An index past 63 leaves the byte as it was.
        const uint8x16_t quarter = vdupq_n_u8(64);
        uint8x16_t result = vqtbl4q_u8(quarters[0], b);
        b = vsubq_u8(b, quarter);
        result = vqtbx4q_u8(result, quarters[1], b);
        b = vsubq_u8(b, quarter);
        result = vqtbx4q_u8(result, quarters[2], b);
        b = vsubq_u8(b, quarter);
        return vqtbx4q_u8(result, quarters[3], b);
    }
};

uint8x16_t zero_positions(const uint8_t* at, uint8x16_t wanted_zero) {
    uint8x16_t sum = vld1q_u8(at - 7);
    for (int back = 6; back >= 0; --back) sum = vaddq_u8(vaddq_u8(sum, sum), vld1q_u8(at - back));
    return vceqzq_u8(vandq_u8(sum, wanted_zero));
}

// One bit per byte of the four comparison results, in byte order.
uint64_t bit_mask(uint8x16_t c0, uint8x16_t c1, uint8x16_t c2, uint8x16_t c3) {
    static const uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t w = vld1q_u8(weights);
    const uint8x16_t s01 = vpaddq_u8(vandq_u8(c0, w), vandq_u8(c1, w));
    const uint8x16_t s23 = vpaddq_u8(vandq_u8(c2, w), vandq_u8(c3, w));
    uint8x16_t s = vpaddq_u8(s01, s23);
    s = vpaddq_u8(s, s);
    return vgetq_lane_u64(vreinterpretq_u64_u8(s), 0);
}

}  // namespace

void gear_scan_neon(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* masks) {
    const LowGearLookup lookup(gear_low_bytes().data());
    const uint8x16_t wanted_zero = vdupq_n_u8(static_cast<uint8_t>(mask & 0xff));
    gear_scan_in_blocks<16>(
        bytes, words, masks, [&](uint8_t* out, const uint8_t* in) { vst1q_u8(out, lookup(vld1q_u8(in))); },
        [&](const uint8_t* at) {
            return bit_mask(zero_positions(at, wanted_zero), zero_positions(at + 16, wanted_zero),
                            zero_positions(at + 32, wanted_zero), zero_positions(at + 48, wanted_zero));
        });
}

}  // namespace vornak

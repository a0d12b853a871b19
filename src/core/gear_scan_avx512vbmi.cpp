// AVX-512 gear scan kernel (F, BW, VBMI). Two passes over blocks that stay in
// the L1 cache: the first looks up GEAR's low byte for every byte, the second
// sums the 8 shifted lookups by Horner's rule from unaligned loads of the
// first pass's output, which is cheaper than shifting bytes across a vector.

#include <immintrin.h>

#include <algorithm>

#include "gear_scan.hpp"
#include "gear_scan_isa.hpp"
#include "gear_table.hpp"

namespace vornak {

namespace {

constexpr size_t block_words = 64;

struct LowGearLookup {
    __m512i t0, t1, t2, t3;

    explicit LowGearLookup(const uint8_t* low)
        : t0(_mm512_loadu_si512(low)),
          t1(_mm512_loadu_si512(low + 64)),
          t2(_mm512_loadu_si512(low + 128)),
          t3(_mm512_loadu_si512(low + 192)) {}

    __m512i operator()(__m512i b) const {
        // Bit 6 of the byte picks the table of each pair, bit 7 the pair.
        const __m512i below_128 = _mm512_permutex2var_epi8(t0, b, t1);
        const __m512i from_128 = _mm512_permutex2var_epi8(t2, b, t3);
        return _mm512_mask_blend_epi8(_mm512_movepi8_mask(b), below_128, from_128);
    }
};

}  // namespace

void gear_scan_avx512vbmi(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* masks) {
    const LowGearLookup lookup(gear_low_bytes().data());
    const __m512i wanted_zero = _mm512_set1_epi8(static_cast<char>(mask & 0xff));
    // x[64 + i] holds the lookup of byte i of the block, x[0, 64) that of the
    // 64 bytes before it.
    alignas(64) uint8_t x[64 + 64 * block_words];
    _mm512_store_si512(x, lookup(_mm512_loadu_si512(bytes - 64)));
    for (size_t done = 0; done < words;) {
        const size_t count = std::min(block_words, words - done);
        const uint8_t* in = bytes + 64 * done;
        for (size_t w = 0; w < count; ++w)
            _mm512_store_si512(x + 64 + 64 * w, lookup(_mm512_loadu_si512(in + 64 * w)));
        for (size_t w = 0; w < count; ++w) {
            const uint8_t* at = x + 64 + 64 * w;
            __m512i sum = _mm512_loadu_si512(at - 7);
            for (int back = 6; back >= 0; --back)
                sum = _mm512_add_epi8(_mm512_add_epi8(sum, sum), _mm512_loadu_si512(at - back));
            masks[done + w] = _mm512_testn_epi8_mask(sum, wanted_zero);
        }
        _mm512_store_si512(x, _mm512_load_si512(x + 64 * count));
        done += count;
    }
}

}  // namespace vornak

// AVX-512 gear scan kernel (F, BW, VBMI): the byte lookup is two two-table
// permutes, and a word's marks are one vector test of the 8 lookups summed by
// Horner's rule.

#include <immintrin.h>

#include "gear_scan.hpp"
#include "gear_scan_blocks.hpp"
#include "gear_scan_isa.hpp"
#include "gear_table.hpp"

namespace vornak {

namespace {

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
    gear_scan_in_blocks<64>(
        bytes, words, masks,
        [&](uint8_t* out, const uint8_t* in) { _mm512_store_si512(out, lookup(_mm512_loadu_si512(in))); },
        [&](const uint8_t* at) {
            __m512i sum = _mm512_loadu_si512(at - 7);
            for (int back = 6; back >= 0; --back)
                sum = _mm512_add_epi8(_mm512_add_epi8(sum, sum), _mm512_loadu_si512(at - back));
            return uint64_t{_mm512_testn_epi8_mask(sum, wanted_zero)};
        });
}

}  // namespace vornak

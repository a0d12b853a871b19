// AVX-512 gear scan kernel (F, BW, VBMI). The byte lookup is two two-table
// permutes; the low 8 bits of the hash are then built in registers by three
// doublings-and-adds, each adding the sum so far shifted by 1, 2 and 4 bytes
// (a permute across this vector and the one before) and scaled by 2, 4 and
// 16: after them byte i holds the sum of GEAR's low byte of byte i - j
// shifted left by j, for j = 0..7.

#include <immintrin.h>

#include "chunking/gear/gear_scan.hpp"
#include "chunking/gear/gear_scan_processor_kernels.hpp"
#include "chunking/gear/gear_table.hpp"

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

// Byte i of the result is byte i - Back of `current`, reaching into the last
// bytes of `before` for i < Back.
template <int Back>
struct ShiftAcross {
    __m512i index;
    ShiftAcross() {
        alignas(64) uint8_t at[64];
        // Index bit 6 picks the second table (`before`), bits 0-5 the byte.
        for (int i = 0; i < 64; ++i) at[i] = static_cast<uint8_t>((i - Back) & 127);
        index = _mm512_load_si512(at);
    }
    __m512i operator()(__m512i before, __m512i current) const {
        return _mm512_permutex2var_epi8(current, index, before);
    }
};

// x * 2^Bits in every byte, modulo 256.
template <int Bits>
__m512i scaled(__m512i x) {
    const __m512i kept = _mm512_set1_epi8(static_cast<char>(0xff << Bits));
    return _mm512_and_si512(_mm512_slli_epi16(x, Bits), kept);
}

}  // namespace

void gear_scan_avx512vbmi(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks) {
    const LowGearLookup lookup(gear_low_bytes().data());
    const ShiftAcross<1> back_1;
    const ShiftAcross<2> back_2;
    const ShiftAcross<4> back_4;
    const __m512i wanted_zero = _mm512_set1_epi8(static_cast<char>(mask & 0xff));
    // The lead-in's sums: only their last bytes are shifted in, and those
    // are complete (they look back at most 7 bytes).
    __m512i g_before = lookup(_mm512_loadu_si512(bytes - 64));
    __m512i s1_before = _mm512_add_epi8(g_before, _mm512_add_epi8(back_1(_mm512_setzero_si512(), g_before),
                                                                  back_1(_mm512_setzero_si512(), g_before)));
    __m512i s2_before = _mm512_add_epi8(s1_before, scaled<2>(back_2(_mm512_setzero_si512(), s1_before)));
    for (size_t w = 0; w < words; ++w) {
        const __m512i g = lookup(_mm512_loadu_si512(bytes + 64 * w));
        const __m512i g_back = back_1(g_before, g);
        const __m512i s1 = _mm512_add_epi8(g, _mm512_add_epi8(g_back, g_back));
        const __m512i s2 = _mm512_add_epi8(s1, scaled<2>(back_2(s1_before, s1)));
        const __m512i s3 = _mm512_add_epi8(s2, scaled<4>(back_4(s2_before, s2)));
        marks[w] = _mm512_testn_epi8_mask(s3, wanted_zero);
        g_before = g;
        s1_before = s1;
        s2_before = s2;
    }
}

}  // namespace vornak

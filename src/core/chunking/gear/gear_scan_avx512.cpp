// AVX-512 gear scan kernel (F only), for processors without VBMI's byte
// permutes (Skylake and Cascade Lake servers). Each byte is widened to a
// 32-bit lane, 16 positions per vector. The lookup table packs four of GEAR's
// low bytes per 32-bit entry (byte m of entry e is that of byte value
// e + 64m), so a 64-entry dword permute finds the entry from the byte's low
// six bits and a variable shift by its top two picks the byte. The sums are
// then built as in the VBMI kernel, a lane-align reaching into the vector
// before; only their low 8 bits count, so nothing above them is cleared.

// GCC 12's AVX-512 headers trip -Wuninitialized on their own
// _mm512_undefined_epi32 (GCC bug 105593, fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <array>

#include "chunking/gear/gear_scan.hpp"
#include "chunking/gear/gear_scan_processor_kernels.hpp"
#include "chunking/gear/gear_table.hpp"

namespace vornak {

namespace {

struct PackedLowGearLookup {
    __m512i low_half[2], high_half[2];  // entries 0-31 and 32-63

    explicit PackedLowGearLookup(const uint8_t* low) {
        alignas(64) std::array<uint32_t, 64> entries{};
        for (uint32_t e = 0; e < 64; ++e)
            for (uint32_t m = 0; m < 4; ++m) entries[e] |= uint32_t{low[e + 64 * m]} << (8 * m);
        for (int i = 0; i < 2; ++i) {
            low_half[i] = _mm512_load_si512(entries.data() + 16 * i);
            high_half[i] = _mm512_load_si512(entries.data() + 32 + 16 * i);
        }
    }

    // `b` holds one byte per 32-bit lane; GEAR's low byte of it comes back in
    // the lane's low 8 bits.
    __m512i operator()(__m512i b) const {
        // The permutes read the index's low five bits; bit 5 picks the half.
        const __m512i from_low = _mm512_permutex2var_epi32(low_half[0], b, low_half[1]);
        const __m512i from_high = _mm512_permutex2var_epi32(high_half[0], b, high_half[1]);
        const __mmask16 in_high = _mm512_test_epi32_mask(b, _mm512_set1_epi32(32));
        const __m512i entry = _mm512_mask_blend_epi32(in_high, from_low, from_high);
        return _mm512_srlv_epi32(entry, _mm512_slli_epi32(_mm512_srli_epi32(b, 6), 3));
    }
};

// Lane i of the result is lane i - Back of `current`, reaching into the last
// lanes of `before` for i < Back.
template <int Back>
__m512i back(__m512i before, __m512i current) {
    return _mm512_alignr_epi32(current, before, 16 - Back);
}

// The running sums of 16 positions, carried to the next 16.
struct Sums {
    __m512i g, s1, s2;
};

// The low 8 bits of the hash at 16 positions from the lookups `g` of their
// bytes: s3 = sum over j = 0..7 of g[i - j] << j, by doublings-and-adds.
__m512i hash_low_bits(__m512i g, Sums& before) {
    const __m512i s1 = _mm512_add_epi32(g, _mm512_slli_epi32(back<1>(before.g, g), 1));
    const __m512i s2 = _mm512_add_epi32(s1, _mm512_slli_epi32(back<2>(before.s1, s1), 2));
    const __m512i s3 = _mm512_add_epi32(s2, _mm512_slli_epi32(back<4>(before.s2, s2), 4));
    before = {g, s1, s2};
    return s3;
}

__m512i widened(const uint8_t* at) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

}  // namespace

void gear_scan_avx512(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks) {
    const PackedLowGearLookup lookup(gear_low_bytes().data());
    const __m512i wanted_zero = _mm512_set1_epi32(static_cast<int>(mask & 0xff));
    // The last 16 bytes of the lead-in: only their last sums are shifted in,
    // and those are complete (they look back at most 7 bytes).
    Sums before{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    hash_low_bits(lookup(widened(bytes - 16)), before);
    for (size_t w = 0; w < words; ++w) {
        const uint8_t* word = bytes + 64 * w;
        uint64_t word_marks = 0;
        for (int q = 0; q < 4; ++q) {
            const __m512i s3 = hash_low_bits(lookup(widened(word + 16 * q)), before);
            word_marks |= uint64_t{_mm512_testn_epi32_mask(s3, wanted_zero)} << (16 * q);
        }
        marks[w] = word_marks;
    }
}

}  // namespace vornak

// AVX2 gear scan kernel: 32 positions at a time, all in registers. GEAR's
// low byte of each byte comes from a gather (eight 32-bit table entries at
// a time), and the low 8 bits of the hash from three doublings-and-adds of
// vectors shifted across the one before, as in the AVX-512 kernels.

#include <immintrin.h>

#include "chunking/gear/gear_scan.hpp"
#include "chunking/gear/gear_scan_processor_kernels.hpp"
#include "chunking/gear/gear_table.hpp"

namespace vornak {

namespace {

struct LowGearTable {
    alignas(64) int32_t entries[256];
    explicit LowGearTable(const uint8_t* low) {
        for (int n = 0; n < 256; ++n) entries[n] = low[n];
    }
    // GEAR's low bytes of the 32 bytes at `at`, in order.
    __m256i operator()(const uint8_t* at) const {
        __m256i part[4];
        for (int q = 0; q < 4; ++q) {
            const __m256i index =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 8 * q)));
            part[q] = _mm256_i32gather_epi32(entries, index, 4);
        }
        // Packs work within 128-bit halves: the bytes come out as dwords
        // 0 2 4 6 | 1 3 5 7 of the order wanted.
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packus_epi32(part[0], part[1]), _mm256_packus_epi32(part[2], part[3]));
        return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
};

// Byte i of the result is byte i - Back of `current`, reaching into the end
// of `before` for i < Back.
template <int Back>
__m256i back(__m256i before, __m256i current) {
    return _mm256_alignr_epi8(current, _mm256_permute2x128_si256(before, current, 0x21), 16 - Back);
}

// The running sums of 32 positions, carried to the next 32.
struct Sums {
    __m256i g, s1, s2;
};

// The low 8 bits of the hash at 32 positions from the lookups `g` of their
// bytes: s3 = sum over j = 0..7 of g[i - j] << j.
__m256i hash_low_bits(__m256i g, Sums& before) {
    const __m256i g1 = back<1>(before.g, g);
    const __m256i s1 = _mm256_add_epi8(g, _mm256_add_epi8(g1, g1));
    const __m256i b2 = back<2>(before.s1, s1);
    const __m256i b2x2 = _mm256_add_epi8(b2, b2);
    const __m256i s2 = _mm256_add_epi8(s1, _mm256_add_epi8(b2x2, b2x2));
    const __m256i b4 = back<4>(before.s2, s2);
    // Times 16 by a 16-bit shift: the bits it carries across bytes are cleared.
    const __m256i b4x16 = _mm256_and_si256(_mm256_slli_epi16(b4, 4), _mm256_set1_epi8(static_cast<char>(0xf0)));
    const __m256i s3 = _mm256_add_epi8(s2, b4x16);
    before = {g, s1, s2};
    return s3;
}

}  // namespace

void gear_scan_avx2(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks) {
    const LowGearTable lookup(gear_low_bytes().data());
    const __m256i wanted_zero = _mm256_set1_epi8(static_cast<char>(mask & 0xff));
    // The last 32 bytes of the lead-in: only their last sums are shifted in,
    // and those are complete (they look back at most 7 bytes).
    Sums before{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    hash_low_bits(lookup(bytes - 32), before);
    const auto zero_positions = [&](const uint8_t* at) {
        const __m256i s3 = hash_low_bits(lookup(at), before);
        const __m256i masked = _mm256_and_si256(s3, wanted_zero);
        return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(masked, _mm256_setzero_si256())));
    };
    for (size_t w = 0; w < words; ++w) {
        const uint8_t* word = bytes + 64 * w;
        const uint64_t first = zero_positions(word);
        marks[w] = first | uint64_t{zero_positions(word + 32)} << 32;
    }
}

}  // namespace vornak

// AVX2 gear scan kernel. The same two passes as the AVX-512 kernel; lacking
// a byte permute over more than 16 entries, the lookup shuffles each of the 16
// rows of the table (one per high nibble) and keeps the row that matches.

#include <immintrin.h>

#include "chunking/gear/gear_scan.hpp"
#include "chunking/gear/gear_scan_blocks.hpp"
#include "chunking/gear/gear_scan_isa.hpp"
#include "chunking/gear/gear_table.hpp"

namespace vornak {

namespace {

struct LowGearLookup {
    __m256i rows[16];

    explicit LowGearLookup(const uint8_t* low) {
        for (int n = 0; n < 16; ++n)
            rows[n] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low + 16 * n)));
    }

    __m256i operator()(__m256i b) const {
        const __m256i nibble = _mm256_set1_epi8(0x0f);
        const __m256i low = _mm256_and_si256(b, nibble);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble);
        __m256i result = _mm256_setzero_si256();
        for (int n = 0; n < 16; ++n) {
            const __m256i row_matches = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(n)));
            result = _mm256_or_si256(result, _mm256_and_si256(_mm256_shuffle_epi8(rows[n], low), row_matches));
        }
        return result;
    }
};

__m256i load(const uint8_t* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }
void store(uint8_t* at, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v); }

// Bits set where the low 8 bits under the mask are zero, for the 32 positions
// from `at`.
uint32_t zero_positions(const uint8_t* at, __m256i wanted_zero) {
    __m256i sum = load(at - 7);
    for (int back = 6; back >= 0; --back) sum = _mm256_add_epi8(_mm256_add_epi8(sum, sum), load(at - back));
    const __m256i masked = _mm256_and_si256(sum, wanted_zero);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(masked, _mm256_setzero_si256())));
}

}  // namespace

void gear_scan_avx2(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* masks) {
    const LowGearLookup lookup(gear_low_bytes().data());
    const __m256i wanted_zero = _mm256_set1_epi8(static_cast<char>(mask & 0xff));
    gear_scan_in_blocks<32>(
        bytes, words, masks, [&](uint8_t* out, const uint8_t* in) { store(out, lookup(load(in))); },
        [&](const uint8_t* at) {
            return zero_positions(at, wanted_zero) | uint64_t{zero_positions(at + 32, wanted_zero)} << 32;
        });
}

}  // namespace vornak

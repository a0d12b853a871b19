// SHA-256 compression with the x86-64 SHA extensions. Built with -msha -mssse3
// -msse4.1 for this file alone; the dispatcher calls it only on processors that
// report all three. Elsewhere the file is empty.

#if defined(__x86_64__)

#if !defined(__SHA__) || !defined(__SSSE3__) || !defined(__SSE4_1__)
#error "sha256_shani.cpp needs -msha -mssse3 -msse4.1 (see cmake/KernelFlags.cmake)"
#endif

#include <immintrin.h>

#include "sha256_kernels.hpp"

namespace vornak {

namespace {

// Reverses the bytes of each 32-bit lane: message words are big-endian.
inline __m128i load_message_words(const uint8_t* p) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
}

// W[t..t+3] from the four preceding groups w[t-16..t-13], w[t-12..t-9],
// w[t-8..t-5] and w[t-4..t-1]: msg1 adds sigma0, the aligned middle supplies
// W[t-7..t-4], msg2 adds sigma1 of the two newest words.
inline __m128i next_message_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(partial, w3);
}

}  // namespace

void sha256_compress_shani(uint32_t state[8], const uint8_t* data, size_t blocks) {
    // The round instruction keeps the working variables as {A,B,E,F} and
    // {C,D,G,H}, highest lane first.
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);

    const __m128i* k = reinterpret_cast<const __m128i*>(sha256_round_constants);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            __m128i& words = w[group & 3];
            if (group < 4)
                words = load_message_words(data + 16 * group);
            else
                words = next_message_words(words, w[(group + 1) & 3], w[(group + 2) & 3], w[(group + 3) & 3]);
            // Two rounds per instruction, low half of the sums first; each
            // call's result is the new {A,B,E,F}, and the old one becomes
            // {C,D,G,H}.
            __m128i wk = _mm_add_epi32(words, _mm_loadu_si128(k + group));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    const __m128i abef_low = _mm_shuffle_epi32(abef, 0x1B);  // {A,B,E,F}, lowest lane first
    const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);      // {G,H,C,D}
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abef_low, ghcd, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(ghcd, abef_low, 8));
}

}  // namespace vornak

#endif  // __x86_64__

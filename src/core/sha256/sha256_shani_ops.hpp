#pragma once
// Building blocks of the SHA-extension kernels. Include only from files built
// with -msha -mssse3 -msse4.1 (see cmake/KernelFlags.cmake).

#if !defined(__x86_64__) || !defined(__SHA__) || !defined(__SSSE3__) || !defined(__SSE4_1__)
#error "sha256_shani_ops.hpp needs x86-64 with -msha -mssse3 -msse4.1 (see cmake/KernelFlags.cmake)"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sha256/sha256_kernels.hpp"

namespace vornak::shani {

// The round instruction keeps the working variables as {A,B,E,F} and
// {C,D,G,H}, highest lane first.
struct State {
    __m128i abef;
    __m128i cdgh;
};

inline State load_state(const uint32_t state[8]) {
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);  // lowest lane first
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
    return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xF0)};
}

inline void store_state(const State& s, uint32_t state[8]) {
    const __m128i abef = _mm_shuffle_epi32(s.abef, 0x1B);  // lowest lane first
    const __m128i ghcd = _mm_shuffle_epi32(s.cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abef, ghcd, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(ghcd, abef, 8));
}

inline State add_states(const State& x, const State& y) {
    return {_mm_add_epi32(x.abef, y.abef), _mm_add_epi32(x.cdgh, y.cdgh)};
}

// Four message words; they are stored big-endian.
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

// Message words of round group `group` (rounds 4*group .. 4*group+3) into
// w[group % 4], from the block or from the four groups before it.
inline void schedule(__m128i w[4], const uint8_t* block, int group) {
    __m128i& words = w[group & 3];
    if (group < 4)
        words = load_message_words(block + 16 * group);
    else
        words = next_message_words(words, w[(group + 1) & 3], w[(group + 2) & 3], w[(group + 3) & 3]);
}

// Four rounds with words + constants `wk`, two per instruction, low half
// first. Each instruction returns the new {A,B,E,F}; the old one becomes
// {C,D,G,H}. The high half comes back through memory rather than a shuffle,
// which measured a few per cent faster with two messages side by side (the
// shuffle port is busy with their schedules) and no slower with one.
inline void four_rounds(State& s, __m128i wk) {
    alignas(16) uint64_t halves[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), wk);
    asm("" : "+m"(halves));  // keeps GCC from turning the reload into a shuffle
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(halves + 1)));
}

inline void prefetch_ahead(const uint8_t* block, size_t blocks_left) {
    if (blocks_left > sha256_prefetch_blocks_ahead)
        _mm_prefetch(reinterpret_cast<const char*>(block + 64 * sha256_prefetch_blocks_ahead), _MM_HINT_T0);
}

inline __m128i round_constants(const uint32_t* k, int group) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * group));
}

}  // namespace vornak::shani

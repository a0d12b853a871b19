// SHA-256 compression with AVX2 and BMI2, for processors without the SHA
// extensions. Two blocks are scheduled at once, one in each 128-bit half of a
// ymm register; their words plus round constants go to a small stack array,
// which the scalar rounds read (rotations by rorx). The second block's rounds
// then run with no schedule work left. After Guilford, Gulley, Gopal, Yap and
// Feghali, "Fast SHA-256 Implementations on Intel Architecture Processors"
// (Intel, 2012). Built with -mavx2 -mbmi -mbmi2 for this file alone.

#if defined(__x86_64__)

#if !defined(__AVX2__) || !defined(__BMI__) || !defined(__BMI2__)
#error "sha256_avx2.cpp needs -mavx2 -mbmi -mbmi2 (see cmake/KernelFlags.cmake)"
#endif

#include <immintrin.h>

#include "sha256/sha256_kernels.hpp"
#include "sha256/sha256_processor_kernels.hpp"

namespace vornak {

namespace {

// With -mbmi2 GCC turns this into rorx, which leaves its source intact.
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct Working {
    uint32_t a, b, c, d, e, f, g, h;
};

// One round; `wk` is the message word plus the round constant. The sums are
// grouped so that the new e waits on e for four steps only (d + h + wk is
// ready long before; Ch joins two steps after e, Sigma1 three), and the new a
// on a for four as well: Maj(a, b, c) is the sum of the disjoint b & c (ready
// early) and a & (b ^ c). a ^ b is the next round's b ^ c, so it is carried
// over in `b_xor_c`.
[[gnu::always_inline]] inline void round(uint32_t a, uint32_t b, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                                         uint32_t& h, uint32_t wk, uint32_t& b_xor_c) {
    const uint32_t h_wk = h + wk;
    const uint32_t ch = ((f ^ g) & e) ^ g;
    const uint32_t sigma1 = ror(e, 6) ^ ror(e, 11) ^ ror(e, 25);
    d = ((d + h_wk) + ch) + sigma1;
    const uint32_t t1 = (h_wk + ch) + sigma1;
    h = ((t1 + (b & ~b_xor_c)) + (a & b_xor_c)) + (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22));
    b_xor_c = a ^ b;
}

// Eight rounds with wk[0..3] and wk[8..11] (two groups of the interleaved
// array). The working variables shift by one name per round, so after eight
// they are back in place.
[[gnu::always_inline]] inline void eight_rounds(Working& s, const uint32_t* wk, uint32_t& bc) {
    round(s.a, s.b, s.d, s.e, s.f, s.g, s.h, wk[0], bc);
    round(s.h, s.a, s.c, s.d, s.e, s.f, s.g, wk[1], bc);
    round(s.g, s.h, s.b, s.c, s.d, s.e, s.f, wk[2], bc);
    round(s.f, s.g, s.a, s.b, s.c, s.d, s.e, wk[3], bc);
    round(s.e, s.f, s.h, s.a, s.b, s.c, s.d, wk[8], bc);
    round(s.d, s.e, s.g, s.h, s.a, s.b, s.c, wk[9], bc);
    round(s.c, s.d, s.f, s.g, s.h, s.a, s.b, wk[10], bc);
    round(s.b, s.c, s.e, s.f, s.g, s.h, s.a, wk[11], bc);
}

// Message words of two blocks, big-endian in memory: `first` in the low
// halves, `second` in the high halves.
inline __m256i load_words(const uint8_t* first, const uint8_t* second) {
    const __m256i byte_swap = _mm256_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL, 0x0c0d0e0f08090a0bULL,
                                                0x0405060700010203ULL);
    const __m256i words = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
    return _mm256_shuffle_epi8(words, byte_swap);
}

inline __m256i shift_xor(__m256i x, int right, int left) {
    return _mm256_xor_si256(_mm256_srli_epi32(x, right), _mm256_slli_epi32(x, left));
}

// sigma1 of the even 32-bit words of `pairs`, where each 64-bit half holds one
// word twice: a 64-bit right shift of such a pair is a 32-bit rotation.
inline __m256i small_sigma1_of_pairs(__m256i pairs) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(pairs, 17), _mm256_srli_epi64(pairs, 19)),
                            _mm256_srli_epi32(pairs, 10));
}

// W[t..t+3] from w0 = W[t-16..t-13], w1, w2, w3 = W[t-4..t-1], in each half.
inline __m256i next_words(__m256i w0, __m256i w1, __m256i w2, __m256i w3) {
    const __m256i w15 = _mm256_alignr_epi8(w1, w0, 4);  // W[t-15..t-12]
    const __m256i w7 = _mm256_alignr_epi8(w3, w2, 4);   // W[t-7..t-4]
    // sigma0 = ror 7 ^ ror 18 ^ shr 3; the shifted-out bits never overlap.
    const __m256i sigma0 =
        _mm256_xor_si256(_mm256_xor_si256(shift_xor(w15, 7, 25), shift_xor(w15, 18, 14)), _mm256_srli_epi32(w15, 3));
    const __m256i partial = _mm256_add_epi32(_mm256_add_epi32(w0, w7), sigma0);
    // W[t] and W[t+1] need sigma1 of W[t-2] and W[t-1]; W[t+2] and W[t+3]
    // need sigma1 of the W[t] and W[t+1] just made.
    const __m256i s1_low = _mm256_shuffle_epi32(small_sigma1_of_pairs(_mm256_shuffle_epi32(w3, 0xFA)), 0x08);
    const __m256i low = _mm256_add_epi32(partial, s1_low);
    const __m256i s1_high = _mm256_shuffle_epi32(small_sigma1_of_pairs(_mm256_shuffle_epi32(low, 0x50)), 0x80);
    return _mm256_blend_epi32(low, _mm256_add_epi32(partial, s1_high), 0xCC);
}

inline __m256i round_constants(int group) {
    return _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + 4 * group)));
}

inline void add_into(uint32_t state[8], const Working& s) {
    state[0] += s.a;
    state[1] += s.b;
    state[2] += s.c;
    state[3] += s.d;
    state[4] += s.e;
    state[5] += s.f;
    state[6] += s.g;
    state[7] += s.h;
}

inline Working working(const uint32_t state[8]) {
    return {state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
}

// Words of round group `g` (rounds 4g .. 4g+3) of both blocks into w[g % 4],
// and with their round constants into wk[8g ..].
inline void schedule_group(__m256i w[4], uint32_t* wk, const uint8_t* first, const uint8_t* second, int g) {
    __m256i& words = w[g & 3];
    if (g < 4)
        words = load_words(first + 16 * g, second + 16 * g);
    else
        words = next_words(words, w[(g + 1) & 3], w[(g + 2) & 3], w[(g + 3) & 3]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8 * g), _mm256_add_epi32(words, round_constants(g)));
}

// Compresses `first` and then `second` (which may be `first` again when only
// one block is left; its rounds are then skipped).
void compress_pair(uint32_t state[8], const uint8_t* first, const uint8_t* second, bool both) {
    // wk[8 * group + i] is word 4 * group + i of the first block plus its
    // constant; wk[8 * group + 4 + i] the same for the second block.
    alignas(32) uint32_t wk[128];
    __m256i w[4];
    // Each group's words are scheduled four groups (16 rounds) before the
    // rounds that use them, so the rounds never wait for the vector unit.
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) schedule_group(w, wk, first, second, g);
    Working s = working(state);
    uint32_t bc = s.b ^ s.c;
#pragma GCC unroll 16
    for (int group = 0; group < 16; group += 2) {
        if (group + 4 < 16) {
            schedule_group(w, wk, first, second, group + 4);
            schedule_group(w, wk, first, second, group + 5);
        }
        // The rounds read their words back from memory: left to itself, GCC
        // extracts them from the vector registers one by one, which is slower.
        asm("" : "+m"(wk));
        eight_rounds(s, wk + 8 * group, bc);
    }
    add_into(state, s);
    if (!both) return;
    s = working(state);
    bc = s.b ^ s.c;
    // Rolled up a little: the 128 rounds fully unrolled crowd the decoded
    // instruction cache.
#pragma GCC unroll 2
    for (int group = 0; group < 16; group += 2) eight_rounds(s, wk + 8 * group + 4, bc);
    add_into(state, s);
}

}  // namespace

void sha256_compress_avx2(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (; blocks >= 2; blocks -= 2, data += 128) compress_pair(state, data, data + 64, true);
    if (blocks == 1) compress_pair(state, data, data, false);
}

}  // namespace vornak

#endif  // __x86_64__

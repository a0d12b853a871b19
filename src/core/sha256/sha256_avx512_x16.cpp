// Sixteen messages at once with AVX-512: one message word of all sixteen per
// zmm register, rotations by vprord and each three-input function (the sigma
// sums, choose, majority) in one vpternlogd. Built with -mavx512f -mavx512bw
// for this file alone.

#if defined(__x86_64__)

#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "sha256_avx512_x16.cpp needs -mavx512f -mavx512bw (see cmake/KernelFlags.cmake)"
#endif

// GCC 12's AVX-512 headers trip -Wmaybe-uninitialized on their own
// _mm512_undefined_epi32 (GCC bug 105593, fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "sha256/sha256_multi_rounds.hpp"
#include "sha256/sha256_processor_kernels.hpp"

namespace vornak {

namespace {

// vpternlogd truth tables over inputs (x, y, z), bit 4x + 2y + z.
constexpr int ternary_xor = 0x96;     // x ^ y ^ z
constexpr int ternary_choose = 0xCA;  // x ? y : z
constexpr int ternary_majority = 0xE8;

struct Avx512Ops {
    using Vec = __m512i;
    static constexpr unsigned int lanes = 16;

    static Vec add(Vec x, Vec y) { return _mm512_add_epi32(x, y); }
    static Vec set1(uint32_t x) { return _mm512_set1_epi32(int(x)); }
    static Vec load(const uint32_t* p) { return _mm512_load_si512(p); }
    static void store(uint32_t* p, Vec x) { _mm512_store_si512(p, x); }

    static Vec xor3(Vec x, Vec y, Vec z) { return _mm512_ternarylogic_epi32(x, y, z, ternary_xor); }

    static Vec big_sigma0(Vec a) {
        return xor3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22));
    }
    static Vec big_sigma1(Vec e) {
        return xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25));
    }
    static Vec small_sigma0(Vec w) {
        return xor3(_mm512_ror_epi32(w, 7), _mm512_ror_epi32(w, 18), _mm512_srli_epi32(w, 3));
    }
    static Vec small_sigma1(Vec w) {
        return xor3(_mm512_ror_epi32(w, 17), _mm512_ror_epi32(w, 19), _mm512_srli_epi32(w, 10));
    }
    static Vec choose(Vec e, Vec f, Vec g) { return _mm512_ternarylogic_epi32(e, f, g, ternary_choose); }
    static Vec majority(Vec a, Vec b, Vec c) { return _mm512_ternarylogic_epi32(a, b, c, ternary_majority); }

    static Vec unpack_low32(Vec x, Vec y) { return _mm512_unpacklo_epi32(x, y); }
    static Vec unpack_high32(Vec x, Vec y) { return _mm512_unpackhi_epi32(x, y); }
    static Vec unpack_low64(Vec x, Vec y) { return _mm512_unpacklo_epi64(x, y); }
    static Vec unpack_high64(Vec x, Vec y) { return _mm512_unpackhi_epi64(x, y); }

    // The sixteen message words of one lane, byte order fixed.
    static Vec load_row(const uint8_t* p) {
        const __m512i byte_swap = _mm512_broadcast_i32x4(_mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL));
        return _mm512_shuffle_epi8(_mm512_loadu_si512(p), byte_swap);
    }

    // Last step of the transpose (see Lanes::load_block): 128-bit chunk c of
    // u[4m + q] holds word 4c + q of lanes 4m .. 4m + 3.
    static void join_chunks(const Vec u[16], Vec w[16]) {
        for (int q = 0; q < 4; ++q) {
            const Vec low01 = _mm512_shuffle_i32x4(u[q], u[4 + q], 0x44);  // chunks 0, 1 of lanes 0-7
            const Vec high01 = _mm512_shuffle_i32x4(u[q], u[4 + q], 0xEE);
            const Vec low23 = _mm512_shuffle_i32x4(u[8 + q], u[12 + q], 0x44);  // of lanes 8-15
            const Vec high23 = _mm512_shuffle_i32x4(u[8 + q], u[12 + q], 0xEE);
            w[q] = _mm512_shuffle_i32x4(low01, low23, 0x88);
            w[4 + q] = _mm512_shuffle_i32x4(low01, low23, 0xDD);
            w[8 + q] = _mm512_shuffle_i32x4(high01, high23, 0x88);
            w[12 + q] = _mm512_shuffle_i32x4(high01, high23, 0xDD);
        }
    }
};

}  // namespace

void sha256_compress_avx512_x16(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
    MultiRounds<Avx512Ops>::compress(states, data, blocks);
}

}  // namespace vornak

#endif  // __x86_64__

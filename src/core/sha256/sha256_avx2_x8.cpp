// Eight messages at once with AVX2: one message word of all eight per ymm
// register. Built with -mavx2 for this file alone.

#if defined(__x86_64__)

#if !defined(__AVX2__)
#error "sha256_avx2_x8.cpp needs -mavx2 (see cmake/KernelFlags.cmake)"
#endif

#include <immintrin.h>

#include "sha256_isa_kernels.hpp"
#include "sha256_lanes.hpp"

namespace vornak {

namespace {

struct Avx2Ops {
    using Vec = __m256i;
    static constexpr unsigned int lanes = 8;

    static Vec add(Vec x, Vec y) { return _mm256_add_epi32(x, y); }
    static Vec set1(uint32_t x) { return _mm256_set1_epi32(int(x)); }
    static Vec load(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(uint32_t* p, Vec x) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), x); }

    static Vec ror(Vec x, int n) { return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n)); }
    static Vec xor3(Vec x, Vec y, Vec z) { return _mm256_xor_si256(_mm256_xor_si256(x, y), z); }

    static Vec big_sigma0(Vec a) { return xor3(ror(a, 2), ror(a, 13), ror(a, 22)); }
    static Vec big_sigma1(Vec e) { return xor3(ror(e, 6), ror(e, 11), ror(e, 25)); }
    static Vec small_sigma0(Vec w) { return xor3(ror(w, 7), ror(w, 18), _mm256_srli_epi32(w, 3)); }
    static Vec small_sigma1(Vec w) { return xor3(ror(w, 17), ror(w, 19), _mm256_srli_epi32(w, 10)); }
    static Vec choose(Vec e, Vec f, Vec g) {
        return _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(f, g), e), g);
    }
    static Vec majority(Vec a, Vec b, Vec c) {
        return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
    }

    // Rows r[i] = eight words of lane i become columns: out[j] = word j of
    // every lane.
    static void transpose(const Vec r[8], Vec out[8]) {
        Vec t[8], u[8];
        for (int k = 0; k < 4; ++k) {
            t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
            t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
        }
        for (int m = 0; m < 2; ++m) {
            u[4 * m] = _mm256_unpacklo_epi64(t[4 * m], t[4 * m + 2]);
            u[4 * m + 1] = _mm256_unpackhi_epi64(t[4 * m], t[4 * m + 2]);
            u[4 * m + 2] = _mm256_unpacklo_epi64(t[4 * m + 1], t[4 * m + 3]);
            u[4 * m + 3] = _mm256_unpackhi_epi64(t[4 * m + 1], t[4 * m + 3]);
        }
        for (int q = 0; q < 4; ++q) {
            out[q] = _mm256_permute2x128_si256(u[q], u[4 + q], 0x20);
            out[4 + q] = _mm256_permute2x128_si256(u[q], u[4 + q], 0x31);
        }
    }

    static void load_block(const uint8_t* const data[], size_t offset, Vec w[16]) {
        const __m256i byte_swap = _mm256_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL,
                                                    0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
        for (int half = 0; half < 2; ++half) {
            Vec rows[8];
            for (int i = 0; i < 8; ++i)
                rows[i] = _mm256_shuffle_epi8(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[i] + offset + 32 * half)), byte_swap);
            transpose(rows, w + 8 * half);
        }
    }

};

}  // namespace

void sha256_compress_avx2_x8(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
    Lanes<Avx2Ops>::compress(states, data, blocks);
}

}  // namespace vornak

#endif  // __x86_64__

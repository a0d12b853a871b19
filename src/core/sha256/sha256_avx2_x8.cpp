// Eight messages at once with AVX2: one message word of all eight per ymm
// register. Built with -mavx2 for this file alone.

#if defined(__x86_64__)

#if !defined(__AVX2__)
#error "sha256_avx2_x8.cpp needs -mavx2 (see cmake/KernelFlags.cmake)"
#endif

#include <immintrin.h>

#include "sha256/sha256_multi_rounds.hpp"
#include "sha256/sha256_processor_kernels.hpp"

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

    static Vec unpack_low32(Vec x, Vec y) { return _mm256_unpacklo_epi32(x, y); }
    static Vec unpack_high32(Vec x, Vec y) { return _mm256_unpackhi_epi32(x, y); }
    static Vec unpack_low64(Vec x, Vec y) { return _mm256_unpacklo_epi64(x, y); }
    static Vec unpack_high64(Vec x, Vec y) { return _mm256_unpackhi_epi64(x, y); }

    // Eight message words of one lane, byte order fixed.
    static Vec load_row(const uint8_t* p) {
        const __m256i byte_swap = _mm256_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL,
                                                    0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
        return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), byte_swap);
    }

    // Last step of the transpose (see Lanes::load_block): the 128-bit chunks
    // of u[q] (lanes 0-3) and u[4 + q] (lanes 4-7) hold words q and 4 + q.
    static void join_chunks(const Vec u[8], Vec out[8]) {
        for (int q = 0; q < 4; ++q) {
            out[q] = _mm256_permute2x128_si256(u[q], u[4 + q], 0x20);
            out[4 + q] = _mm256_permute2x128_si256(u[q], u[4 + q], 0x31);
        }
    }
};

}  // namespace

void sha256_compress_avx2_x8(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
    MultiRounds<Avx2Ops>::compress(states, data, blocks);
}

}  // namespace vornak

#endif  // __x86_64__

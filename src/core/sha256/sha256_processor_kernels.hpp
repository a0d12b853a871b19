#pragma once
// The processor-specific kernels built into this library, for the dispatcher.
// Each may only be called where the dispatcher found its instruction sets;
// everything else reaches them through sha256_kernels() and
// sha256_multi_kernels(). Which ones are built is chosen by VORNAK_KERNELS.

#include <cstddef>
#include <cstdint>

namespace vornak {

#if defined(__x86_64__)
// SHA extensions with SSSE3 and SSE4.1.
void sha256_compress_shani(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha256_compress_shani_x2(uint32_t* const states[], const uint8_t* const data[], size_t blocks);
// AVX2 (with BMI1 and BMI2 for the single-message kernel).
void sha256_compress_avx2(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha256_compress_avx2_x8(uint32_t* const states[], const uint8_t* const data[], size_t blocks);
// AVX-512 F and BW.
void sha256_compress_avx512_x16(uint32_t* const states[], const uint8_t* const data[], size_t blocks);
#endif

#if defined(__aarch64__)
// ARMv8 SHA-2 instructions (HWCAP_SHA2): one message, and two interleaved.
void sha256_compress_armv8(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha256_compress_armv8_x2(uint32_t* const states[], const uint8_t* const data[], size_t blocks);
#endif

}  // namespace vornak

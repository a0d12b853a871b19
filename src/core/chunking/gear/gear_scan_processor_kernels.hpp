#pragma once
// The processor-specific gear scan kernels built into this library, for the
// dispatcher in gear_scan_dispatch.cpp. Each may only run where the
// dispatcher found its instruction sets. Which ones are built is chosen by
// VORNAK_KERNELS (gear_avx2, gear_avx512, gear_avx512vbmi, gear_neon).

#include <cstddef>
#include <cstdint>

namespace vornak {

#if defined(__x86_64__)
// AVX2: the lookup is four 8-entry gathers per 32 bytes.
void gear_scan_avx2(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks);
// AVX-512 F: 16 positions per vector, the lookup two dword permutes and a shift.
void gear_scan_avx512(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks);
// AVX-512 F, BW and VBMI: the byte lookup is two two-table permutes.
void gear_scan_avx512vbmi(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks);
#endif

#if defined(__aarch64__)
// Advanced SIMD: the byte lookup is four 64-byte table lookups.
void gear_scan_neon(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks);
#endif

}  // namespace vornak

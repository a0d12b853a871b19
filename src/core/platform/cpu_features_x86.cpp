// CPUID and XGETBV: an instruction set counts only when the processor reports
// it and, for the vector registers wider than 128 bits, the operating system
// saves their state across context switches (OSXSAVE, then XCR0).

#if defined(__x86_64__)

#include "platform/cpu_features_x86.hpp"

#include <cpuid.h>

#include <cstdint>

namespace vornak {

namespace {

constexpr uint64_t xcr0_sse = 1u << 1, xcr0_ymm = 1u << 2;
constexpr uint64_t xcr0_opmask = 1u << 5, xcr0_zmm_high256 = 1u << 6, xcr0_high16_zmm = 1u << 7;

uint64_t read_xcr0() {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (uint64_t(edx) << 32) | eax;
}

bool has(unsigned int reg, int bit) { return (reg >> bit) & 1u; }

X86Features detect() {
    X86Features f{false, false, false, false, false};
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool ssse3 = has(ecx, 9), sse41 = has(ecx, 19), osxsave = has(ecx, 27), avx = has(ecx, 28);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
    const bool bmi1 = has(ebx, 3), avx2 = has(ebx, 5), bmi2 = has(ebx, 8), avx512f = has(ebx, 16), avx512bw = has(ebx, 30);
    const bool avx512vbmi = has(ecx, 1);
    f.sha = has(ebx, 29) && ssse3 && sse41;
    const uint64_t xcr0 = osxsave ? read_xcr0() : 0;
    const bool ymm_state = (xcr0 & (xcr0_sse | xcr0_ymm)) == (xcr0_sse | xcr0_ymm);
    const uint64_t zmm_bits = xcr0_opmask | xcr0_zmm_high256 | xcr0_high16_zmm;
    const bool zmm_state = ymm_state && (xcr0 & zmm_bits) == zmm_bits;
    f.avx2 = avx && avx2 && ymm_state;
    f.bmi = bmi1 && bmi2;
    f.avx512 = avx512f && avx512bw && zmm_state;
    f.avx512vbmi = f.avx512 && avx512vbmi;
    return f;
}

}  // namespace

const X86Features& x86_features() {
    static const X86Features features = detect();
    return features;
}

}  // namespace vornak

#endif  // __x86_64__

#pragma once
// What the x86-64 processor and the operating system let the SHA-256 and gear
// scan kernels use. Built with the baseline instruction set.

#if defined(__x86_64__)

namespace vornak {

struct X86Features {
    bool sha;     // SHA extensions with SSSE3 and SSE4.1
    bool avx2;    // AVX2, with the YMM state enabled by the OS
    bool bmi;     // BMI1 and BMI2
    bool avx512;  // AVX-512 F and BW, with the opmask and ZMM state enabled
    bool avx512vbmi;  // the above, and AVX-512 VBMI
};

// Read once per process.
const X86Features& x86_features();

}  // namespace vornak

#endif

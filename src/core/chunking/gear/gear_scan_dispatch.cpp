// The gear scan kernels this library holds. This file is built with the
// baseline instruction set. A kernel is listed only when it was built
// (VORNAK_KERNEL_GEAR_<NAME>) and marked supported only when this processor
// and its operating system can run it; the segment search picks the fastest.

#include "chunking/gear/gear_scan.hpp"
#include "chunking/gear/gear_scan_processor_kernels.hpp"

#if defined(__x86_64__)
#include "platform/cpu_features_x86.hpp"
#endif
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace vornak {

std::vector<GearScanKernel> gear_scan_kernels() {
    std::vector<GearScanKernel> kernels;
#if defined(__x86_64__)
    [[maybe_unused]] const X86Features& cpu = x86_features();
#if defined(VORNAK_KERNEL_GEAR_AVX512VBMI)
    kernels.push_back({"avx512vbmi", gear_scan_avx512vbmi, true, cpu.avx512vbmi});
#endif
#if defined(VORNAK_KERNEL_GEAR_AVX512)
    kernels.push_back({"avx512", gear_scan_avx512, true, cpu.avx512});
#endif
#endif
#if defined(__aarch64__) && defined(VORNAK_KERNEL_GEAR_NEON)
    kernels.push_back({"neon", gear_scan_neon, true, (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0});
#endif
    kernels.push_back(gear_scan_portable_kernel());
#if defined(__x86_64__) && defined(VORNAK_KERNEL_GEAR_AVX2)
    // After the portable lanes, so never preferred: its lookups (gathers)
    // leave it about as fast as they are on the processors measured
    // (docs/performance.md, "Search kernels"), and a gather costs far more
    // on some AVX2 processors. Kept, and tested, to be measured where the
    // portable lanes are slow.
    kernels.push_back({"avx2", gear_scan_avx2, true, cpu.avx2});
#endif
    return kernels;
}

const GearScanKernel& gear_scan_portable_kernel() {
    static const GearScanKernel portable{"portable", gear_scan_portable, false, true};
    return portable;
}

}  // namespace vornak

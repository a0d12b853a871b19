// Run-time choice of the SHA-256 compression kernels. This file is built with
// the baseline instruction set: it must run on any processor it is asked about.
// A kernel is listed only when it was built (VORNAK_KERNEL_<NAME>, from the
// VORNAK_KERNELS build setting), and marked supported only when this processor
// and its operating system can run it.

#include "sha256/sha256_kernels.hpp"
#include "sha256/sha256_processor_kernels.hpp"

#if defined(__x86_64__)
#include "platform/cpu_features_x86.hpp"
#endif
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace vornak {

namespace {

#if defined(__aarch64__)
// Linux sets HWCAP_SHA2 only when every core has the SHA-2 instructions.
[[maybe_unused]] bool cpu_has_sha2_instructions() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }
#endif

}  // namespace

// The nominal rates were measured on one core of an Intel Xeon (Sapphire
// Rapids) for the x86 kernels, on a Neoverse core for the ARM ones; only
// their ratios matter (see Sha256Kernel).
std::vector<Sha256Kernel> sha256_kernels() {
    std::vector<Sha256Kernel> kernels;
#if defined(__x86_64__)
    [[maybe_unused]] const X86Features& cpu = x86_features();
#if defined(VORNAK_KERNEL_SHANI)
    kernels.push_back({"shani", sha256_compress_shani, cpu.sha, 1560});
#endif
#if defined(VORNAK_KERNEL_AVX2)
    kernels.push_back({"avx2", sha256_compress_avx2, cpu.avx2 && cpu.bmi, 447});
#endif
#endif
#if defined(__aarch64__) && defined(VORNAK_KERNEL_ARMV8)
    kernels.push_back({"armv8", sha256_compress_armv8, cpu_has_sha2_instructions(), 1500});
#endif
    kernels.push_back({"portable", sha256_compress_portable, true, 258});
    return kernels;
}

Sha256CompressFn sha256_pick_kernel(const std::vector<Sha256Kernel>& kernels) {
    for (const Sha256Kernel& k : kernels)
        if (k.supported) return k.compress;
    return sha256_compress_portable;
}

Sha256CompressFn sha256_compress_kernel() {
    static const Sha256CompressFn chosen = sha256_pick_kernel(sha256_kernels());
    return chosen;
}

namespace {

void sha256_compress_single_lane(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
    sha256_compress_kernel()(states[0], data[0], blocks);
}

// The nominal rate of the engine's own kernel, which "single" runs.
double single_lane_rate() {
    for (const Sha256Kernel& k : sha256_kernels())
        if (k.supported) return k.nominal_rate;
    return 1;
}

}  // namespace

std::vector<Sha256MultiKernel> sha256_multi_kernels() {
    std::vector<Sha256MultiKernel> kernels;
#if defined(__x86_64__)
    [[maybe_unused]] const X86Features& cpu = x86_features();
#if defined(VORNAK_KERNEL_SHANI_X2)
    kernels.push_back({"shani_x2", 2, sha256_compress_shani_x2, cpu.sha, 1938});
#endif
#if defined(VORNAK_KERNEL_AVX512_X16)
    kernels.push_back({"avx512_x16", 16, sha256_compress_avx512_x16, cpu.avx512, 3260});
#endif
#if defined(VORNAK_KERNEL_AVX2_X8)
    kernels.push_back({"avx2_x8", 8, sha256_compress_avx2_x8, cpu.avx2, 1413});
#endif
#endif
#if defined(__aarch64__) && defined(VORNAK_KERNEL_ARMV8_X2)
    kernels.push_back({"armv8_x2", 2, sha256_compress_armv8_x2, cpu_has_sha2_instructions(), 1900});
#endif
    kernels.push_back({"single", 1, sha256_compress_single_lane, true, single_lane_rate()});
    return kernels;
}

}  // namespace vornak

// Run-time choice of the SHA-256 compression kernels. This file is built with
// the baseline instruction set: it must run on any processor it is asked about.
// A kernel is listed only when it was built (VORNAK_KERNEL_<NAME>, from the
// VORNAK_KERNELS build setting), and marked supported only when this processor
// and its operating system can run it.

#include "sha256_isa_kernels.hpp"
#include "sha256_kernels.hpp"

#if defined(__x86_64__)
#include "sha256_cpu_x86.hpp"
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

std::vector<Sha256Kernel> sha256_kernels() {
    std::vector<Sha256Kernel> kernels;
#if defined(__x86_64__)
    [[maybe_unused]] const X86Features& cpu = x86_features();
#if defined(VORNAK_KERNEL_SHANI)
    kernels.push_back({"shani", sha256_compress_shani, cpu.sha});
#endif
#if defined(VORNAK_KERNEL_AVX2)
    kernels.push_back({"avx2", sha256_compress_avx2, cpu.avx2 && cpu.bmi});
#endif
#endif
#if defined(__aarch64__) && defined(VORNAK_KERNEL_ARMV8)
    kernels.push_back({"armv8", sha256_compress_armv8, cpu_has_sha2_instructions()});
#endif
    kernels.push_back({"portable", sha256_compress_portable, true});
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

}  // namespace

std::vector<Sha256MultiKernel> sha256_multi_kernels() {
    std::vector<Sha256MultiKernel> kernels;
#if defined(__x86_64__)
    [[maybe_unused]] const X86Features& cpu = x86_features();
#if defined(VORNAK_KERNEL_SHANI_X2)
    kernels.push_back({"shani_x2", 2, sha256_compress_shani_x2, cpu.sha});
#endif
#if defined(VORNAK_KERNEL_AVX512_X16)
    kernels.push_back({"avx512_x16", 16, sha256_compress_avx512_x16, cpu.avx512});
#endif
#if defined(VORNAK_KERNEL_AVX2_X8)
    kernels.push_back({"avx2_x8", 8, sha256_compress_avx2_x8, cpu.avx2});
#endif
#endif
#if defined(__aarch64__) && defined(VORNAK_KERNEL_ARMV8_X2)
    kernels.push_back({"armv8_x2", 2, sha256_compress_armv8_x2, cpu_has_sha2_instructions()});
#endif
    kernels.push_back({"single", 1, sha256_compress_single_lane, true});
    return kernels;
}

const std::vector<Sha256MultiKernelRate>& sha256_multi_kernel_rates() {
    // A few KiB per lane: long enough to show each kernel's rate, short
    // enough (well under a millisecond in all) to spend once per process.
    constexpr size_t trial_bytes_per_lane = 4096;
    static const std::vector<Sha256MultiKernelRate> rates =
        sha256_measure_multi_kernels(sha256_multi_kernels(), trial_bytes_per_lane);
    return rates;
}

const Sha256MultiKernel& sha256_multi_kernel() {
    static const Sha256MultiKernel chosen = sha256_fastest_rated(sha256_multi_kernel_rates());
    return chosen;
}

}  // namespace vornak

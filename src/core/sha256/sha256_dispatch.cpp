// Run-time choice of the SHA-256 compression kernel. This file is built with
// the baseline instruction set: it must run on any processor it is asked about.

#include "sha256_kernels.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace vornak {

namespace {

#if defined(__x86_64__)
bool cpu_has_sha_extensions() {
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = ecx & (1u << 9);
    const bool sse41 = ecx & (1u << 19);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = ebx & (1u << 29);
    return sha && ssse3 && sse41;
}
#endif

#if defined(__aarch64__)
// Linux sets HWCAP_SHA2 only when every core has the SHA-2 instructions.
[[maybe_unused]] bool cpu_has_sha2_instructions() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }
#endif

}  // namespace

std::vector<Sha256Kernel> sha256_kernels() {
    std::vector<Sha256Kernel> kernels;
#if defined(__x86_64__)
    kernels.push_back({"shani", sha256_compress_shani, cpu_has_sha_extensions()});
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

#if defined(__x86_64__)
void sha256_compress_shani_x2_lanes(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
    sha256_compress_shani_x2(states[0], data[0], states[1], data[1], blocks);
}
#endif

}  // namespace

std::vector<Sha256MultiKernel> sha256_multi_kernels() {
    std::vector<Sha256MultiKernel> kernels;
#if defined(__x86_64__)
    kernels.push_back({"shani_x2", 2, sha256_compress_shani_x2_lanes, cpu_has_sha_extensions()});
#endif
#if defined(__aarch64__) && defined(VORNAK_KERNEL_ARMV8_X2)
    kernels.push_back({"armv8_x2", 2, sha256_compress_armv8_x2, cpu_has_sha2_instructions()});
#endif
    kernels.push_back({"single", 1, sha256_compress_single_lane, true});
    return kernels;
}

const Sha256MultiKernel& sha256_multi_kernel() {
    static const Sha256MultiKernel chosen = [] {
        for (const Sha256MultiKernel& k : sha256_multi_kernels())
            if (k.supported) return k;
        return Sha256MultiKernel{"single", 1, sha256_compress_single_lane, true};
    }();
    return chosen;
}

}  // namespace vornak

// SHA-256 compression with the ARMv8 SHA-2 instructions. Built with
// -march=armv8-a+crypto for this file alone; the dispatcher calls it only where
// the kernel reports HWCAP_SHA2. Elsewhere, or when the build leaves this
// kernel out, the file is empty.

#if defined(__aarch64__) && defined(VORNAK_KERNEL_ARMV8)

#include "sha256/sha256_armv8_ops.hpp"
#include "sha256/sha256_kernels.hpp"
#include "sha256/sha256_processor_kernels.hpp"

namespace vornak {

void sha256_compress_armv8(uint32_t state[8], const uint8_t* data, size_t blocks) {
    armv8::State s = armv8::load_state(state);
    for (; blocks > 0; --blocks, data += 64) {
        const armv8::State start = s;
        uint32x4_t w[4];
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) armv8::four_rounds(s, armv8::schedule(w, data, group));
        s = armv8::add_states(s, start);
    }
    armv8::store_state(s, state);
}

}  // namespace vornak

#endif

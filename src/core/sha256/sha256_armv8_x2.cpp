// Two messages through the ARMv8 SHA-2 instructions at once. One message is
// bound by the latency of the round instructions, each pair waiting on the
// last; a second, independent message fills those waits. Same build flags and
// guard as sha256_armv8.cpp.

#if defined(__aarch64__) && defined(VORNAK_KERNEL_ARMV8_X2)

#include "sha256/sha256_armv8_ops.hpp"
#include "sha256/sha256_kernels.hpp"
#include "sha256/sha256_processor_kernels.hpp"

namespace vornak {

void sha256_compress_armv8_x2(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
    armv8::State a = armv8::load_state(states[0]);
    armv8::State b = armv8::load_state(states[1]);
    const uint8_t* data_a = data[0];
    const uint8_t* data_b = data[1];
    for (; blocks > 0; --blocks, data_a += 64, data_b += 64) {
        const armv8::State start_a = a;
        const armv8::State start_b = b;
        uint32x4_t wa[4], wb[4];
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            armv8::four_rounds(a, armv8::schedule(wa, data_a, group));
            armv8::four_rounds(b, armv8::schedule(wb, data_b, group));
        }
        a = armv8::add_states(a, start_a);
        b = armv8::add_states(b, start_b);
    }
    armv8::store_state(a, states[0]);
    armv8::store_state(b, states[1]);
}

}  // namespace vornak

#endif

// Two messages through the SHA extensions at once. A single message is bound
// by the latency of the round instruction, each round pair waiting on the
// last; a second, independent message fills those waits.

#if defined(__x86_64__)

#include "sha256/sha256_kernels.hpp"
#include "sha256/sha256_processor_kernels.hpp"
#include "sha256/sha256_shani_ops.hpp"

namespace vornak {

void sha256_compress_shani_x2(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
    uint32_t* state_a = states[0];
    uint32_t* state_b = states[1];
    const uint8_t* data_a = data[0];
    const uint8_t* data_b = data[1];
    shani::State a = shani::load_state(state_a);
    shani::State b = shani::load_state(state_b);
    for (; blocks > 0; --blocks, data_a += 64, data_b += 64) {
        shani::prefetch_ahead(data_a, blocks);
        shani::prefetch_ahead(data_b, blocks);
        const shani::State start_a = a;
        const shani::State start_b = b;
        __m128i wa[4], wb[4];
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            const __m128i k = shani::round_constants(sha256_round_constants, group);
            shani::schedule(wa, data_a, group);
            shani::schedule(wb, data_b, group);
            shani::four_rounds(a, _mm_add_epi32(wa[group & 3], k));
            shani::four_rounds(b, _mm_add_epi32(wb[group & 3], k));
        }
        a = shani::add_states(a, start_a);
        b = shani::add_states(b, start_b);
    }
    shani::store_state(a, state_a);
    shani::store_state(b, state_b);
}

}  // namespace vornak

#endif  // __x86_64__

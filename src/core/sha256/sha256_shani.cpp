// SHA-256 compression with the x86-64 SHA extensions. Built with -msha -mssse3
// -msse4.1 for this file alone; the dispatcher calls it only on processors that
// report all three. Elsewhere the file is empty.

#if defined(__x86_64__)

#include "sha256/sha256_kernels.hpp"
#include "sha256/sha256_processor_kernels.hpp"
#include "sha256/sha256_shani_ops.hpp"

namespace vornak {

void sha256_compress_shani(uint32_t state[8], const uint8_t* data, size_t blocks) {
    shani::State s = shani::load_state(state);
    for (; blocks > 0; --blocks, data += 64) {
        shani::prefetch_ahead(data, blocks);
        const shani::State start = s;
        __m128i w[4];
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            shani::schedule(w, data, group);
            shani::four_rounds(s, _mm_add_epi32(w[group & 3], shani::round_constants(sha256_round_constants, group)));
        }
        s = shani::add_states(s, start);
    }
    shani::store_state(s, state);
}

}  // namespace vornak

#endif  // __x86_64__

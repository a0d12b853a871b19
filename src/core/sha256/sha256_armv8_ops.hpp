#pragma once
// Building blocks of the ARMv8 SHA-2 kernels. Include only from files built
// with the SHA-2 instructions enabled (see cmake/KernelFlags.cmake).

#if !defined(__aarch64__) || !defined(__ARM_FEATURE_SHA2)
#error "sha256_armv8_ops.hpp needs aarch64 with the SHA-2 instructions (see cmake/KernelFlags.cmake)"
#endif

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "sha256/sha256_kernels.hpp"

namespace vornak::armv8 {

// The round instructions keep the working variables in state order, {A,B,C,D}
// and {E,F,G,H}, lowest lane first, so loads and stores need no shuffles.
struct State {
    uint32x4_t abcd;
    uint32x4_t efgh;
};

inline State load_state(const uint32_t state[8]) { return {vld1q_u32(state), vld1q_u32(state + 4)}; }

inline void store_state(const State& s, uint32_t state[8]) {
    vst1q_u32(state, s.abcd);
    vst1q_u32(state + 4, s.efgh);
}

inline State add_states(const State& x, const State& y) {
    return {vaddq_u32(x.abcd, y.abcd), vaddq_u32(x.efgh, y.efgh)};
}

// Four message words; they are stored big-endian.
inline uint32x4_t load_message_words(const uint8_t* p) { return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p))); }

// The schedule words W[4g..4g+3] of round group g (0..15) of `block`, plus
// their round constants. w[] is a window of the newest sixteen words, group g
// living in w[g & 3]: the first four groups are loaded, later ones computed
// from the four before them (SU0 adds sigma0, SU1 adds W[t-7] and sigma1).
inline uint32x4_t schedule(uint32x4_t w[4], const uint8_t* block, int group) {
    uint32x4_t& current = w[group & 3];
    if (group < 4)
        current = load_message_words(block + 16 * group);
    else
        current = vsha256su1q_u32(vsha256su0q_u32(current, w[(group + 1) & 3]), w[(group + 2) & 3], w[(group + 3) & 3]);
    return vaddq_u32(current, vld1q_u32(sha256_round_constants + 4 * group));
}

// Four rounds with the words-plus-constants `wk`.
inline void four_rounds(State& s, uint32x4_t wk) {
    const uint32x4_t abcd = s.abcd;
    s.abcd = vsha256hq_u32(s.abcd, s.efgh, wk);
    s.efgh = vsha256h2q_u32(s.efgh, abcd, wk);
}

}  // namespace vornak::armv8

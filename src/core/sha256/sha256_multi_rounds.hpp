#pragma once
// The SHA-256 rounds over several independent messages at once, one message
// per vector lane: each vector holds the same word of every lane. Written once
// over a small set of vector operations, `Ops`, that each multi-message kernel
// file supplies for its own instruction set. Everything here has internal
// linkage, so the kernels' differently compiled copies never merge.

#include <cstddef>
#include <cstdint>

#include <xmmintrin.h>

#include "sha256/sha256_kernels.hpp"

namespace vornak {
namespace {

// Ops provides: `Vec` of `lanes` 32-bit words (8 or 16); add, set1
// (broadcast), big_sigma0, big_sigma1, small_sigma0, small_sigma1, choose,
// majority; load/store of `lanes` words; the within-chunk unpacks
// unpack_low32/high32/low64/high64; load_row (`lanes` message words of one
// lane, byte order fixed) and join_chunks, the last step of the transpose.
template <class Ops>
struct MultiRounds {
    using V = typename Ops::Vec;
    static constexpr unsigned int n = Ops::lanes;

    // The 16 message words of each lane's block at `offset`, one word of all
    // lanes per vector: the blocks are loaded as rows (`lanes` words of one
    // lane) and transposed. The unpacks leave, in 128-bit chunk c of u[4m + q],
    // word 4c + q of lanes 4m .. 4m + 3; join_chunks gathers the chunks.
    static void load_block(const uint8_t* const data[], size_t offset, V w[16]) {
        for (unsigned int part = 0; part < 16 / n; ++part) {
            V rows[n], t[n], u[n];
            for (unsigned int i = 0; i < n; ++i) rows[i] = Ops::load_row(data[i] + offset + 4 * n * part);
            for (unsigned int k = 0; k < n / 2; ++k) {
                t[2 * k] = Ops::unpack_low32(rows[2 * k], rows[2 * k + 1]);
                t[2 * k + 1] = Ops::unpack_high32(rows[2 * k], rows[2 * k + 1]);
            }
            for (unsigned int m = 0; m < n / 4; ++m) {
                u[4 * m] = Ops::unpack_low64(t[4 * m], t[4 * m + 2]);
                u[4 * m + 1] = Ops::unpack_high64(t[4 * m], t[4 * m + 2]);
                u[4 * m + 2] = Ops::unpack_low64(t[4 * m + 1], t[4 * m + 3]);
                u[4 * m + 3] = Ops::unpack_high64(t[4 * m + 1], t[4 * m + 3]);
            }
            Ops::join_chunks(u, w + n * part);
        }
    }

    static void round(V a, V b, V c, V& d, V e, V f, V g, V& h, V wk) {
        const V t1 = Ops::add(Ops::add(h, wk), Ops::add(Ops::big_sigma1(e), Ops::choose(e, f, g)));
        d = Ops::add(d, t1);
        h = Ops::add(t1, Ops::add(Ops::big_sigma0(a), Ops::majority(a, b, c)));
    }

    // W[t] + K[t]; from round 16 on, W[t] replaces W[t-16] in w.
    static V word_plus_constant(V w[16], int t) {
        if (t >= 16) {
            V& slot = w[t & 15];
            slot = Ops::add(Ops::add(slot, Ops::small_sigma0(w[(t + 1) & 15])),
                            Ops::add(w[(t + 9) & 15], Ops::small_sigma1(w[(t + 14) & 15])));
        }
        return Ops::add(w[t & 15], Ops::set1(sha256_round_constants[t]));
    }

    static void compress_block(V s[8], V w[16]) {
        V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        // Eight rounds at a time: the names shift by one per round.
#pragma GCC unroll 8
        for (int t = 0; t < 64; t += 8) {
            round(a, b, c, d, e, f, g, h, word_plus_constant(w, t));
            round(h, a, b, c, d, e, f, g, word_plus_constant(w, t + 1));
            round(g, h, a, b, c, d, e, f, word_plus_constant(w, t + 2));
            round(f, g, h, a, b, c, d, e, word_plus_constant(w, t + 3));
            round(e, f, g, h, a, b, c, d, word_plus_constant(w, t + 4));
            round(d, e, f, g, h, a, b, c, word_plus_constant(w, t + 5));
            round(c, d, e, f, g, h, a, b, word_plus_constant(w, t + 6));
            round(b, c, d, e, f, g, h, a, word_plus_constant(w, t + 7));
        }
        s[0] = Ops::add(s[0], a);
        s[1] = Ops::add(s[1], b);
        s[2] = Ops::add(s[2], c);
        s[3] = Ops::add(s[3], d);
        s[4] = Ops::add(s[4], e);
        s[5] = Ops::add(s[5], f);
        s[6] = Ops::add(s[6], g);
        s[7] = Ops::add(s[7], h);
    }

    // Lane i: `blocks` blocks from data[i] into states[i].
    static void compress(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
        if (blocks == 0) return;
        alignas(64) uint32_t words[8][n];
        const uint8_t* lane_data[n];
        for (unsigned int i = 0; i < n; ++i) {
            lane_data[i] = data[i];
            for (int j = 0; j < 8; ++j) words[j][i] = states[i][j];
        }
        V s[8];
        for (int j = 0; j < 8; ++j) s[j] = Ops::load(words[j]);
        constexpr size_t ahead = 64 * sha256_prefetch_blocks_ahead;
        for (size_t offset = 0; blocks > 0; --blocks, offset += 64) {
            if (blocks > sha256_prefetch_blocks_ahead)
                for (unsigned int i = 0; i < n; ++i)
                    _mm_prefetch(reinterpret_cast<const char*>(lane_data[i] + offset + ahead), _MM_HINT_T0);
            V w[16];
            load_block(lane_data, offset, w);
            compress_block(s, w);
        }
        for (int j = 0; j < 8; ++j) Ops::store(words[j], s[j]);
        for (unsigned int i = 0; i < n; ++i)
            for (int j = 0; j < 8; ++j) states[i][j] = words[j][i];
    }
};

}  // namespace
}  // namespace vornak

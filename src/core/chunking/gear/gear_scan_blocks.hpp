#pragma once
// The block loop every vector gear scan kernel runs, included by each kernel's
// own file so that it compiles with that kernel's instruction sets. Two passes
// over blocks that stay in the L1 cache: the first looks up GEAR's low byte
// for every byte, the second marks each 64-byte word's positions from
// unaligned loads of the first pass's output (x[64 + i] holds the lookup of
// byte i of the block, x[0, 64) that of the 64 bytes before it), which is
// cheaper than shifting bytes across a vector.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vornak {

inline constexpr size_t gear_block_words = 64;

// `lookup_into(out, in)` stores the lookups of the `Width` bytes at `in` to
// `out`; `word_marks(at)` returns the 64 marks of the word whose lookups start
// at `at`. `bytes` must have 64 readable bytes before it.
template <size_t Width, class LookupInto, class WordMarks>
void gear_scan_in_blocks(const uint8_t* bytes, size_t words, uint64_t* masks, LookupInto lookup_into,
                         WordMarks word_marks) {
    alignas(64) uint8_t x[64 + 64 * gear_block_words];
    for (size_t i = 0; i < 64; i += Width) lookup_into(x + i, bytes - 64 + i);
    for (size_t done = 0; done < words;) {
        const size_t count = std::min(gear_block_words, words - done);
        const uint8_t* in = bytes + 64 * done;
        for (size_t i = 0; i < 64 * count; i += Width) lookup_into(x + 64 + i, in + i);
        for (size_t w = 0; w < count; ++w) masks[done + w] = word_marks(x + 64 + 64 * w);
        std::memcpy(x, x + 64 * count, 64);
        done += count;
    }
}

}  // namespace vornak

/*
 * Computes the gear hash's 256 words with fixed integer arithmetic and derives a low-byte table
 * from them, each built once on first call.
 */
#include "chunking/gear/gear_table.hpp"

#include <cstddef>

namespace vornak {

const std::array<uint64_t, 256>& gear_table() {
    // SplitMix64 outputs 2 to 257 for seed 0: the state starts one increment in.
    static const std::array<uint64_t, 256> GEAR = [] {
        constexpr uint64_t golden_gamma = 0x9e3779b97f4a7c15ull;
        std::array<uint64_t, 256> table{};
        uint64_t state = golden_gamma;
        for (uint64_t& entry : table) {
            // Added before mixing, so entry 0 mixes twice golden_gamma; the sum wraps modulo 2^64.
            state += golden_gamma;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            entry = z ^ (z >> 31);
        }
        return table;
    }();
    return GEAR;
}

const std::array<uint8_t, 256>& gear_low_bytes() {
    alignas(64) static const std::array<uint8_t, 256> low = [] {
        std::array<uint8_t, 256> table{};
        // The gear_table() call builds the full table if needed, so callers may ask for either
        // table first.
        for (size_t b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(gear_table()[b]);
        return table;
    }();
    return low;
}

}  // namespace vornak

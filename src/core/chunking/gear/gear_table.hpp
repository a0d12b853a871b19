#pragma once
// The byte table of the gear rolling hash. Chunk boundaries are compared
// across runs and machines, so its values are fixed forever.

#include <array>
#include <cstdint>

namespace vornak {

// GEAR[b] for every byte value b. Built on first use (thread-safe) and
// read-only afterwards.
const std::array<uint64_t, 256>& gear_table();

// The low byte of every GEAR entry, for the vector kernels' byte lookups.
// Aligned for whole-vector loads.
const std::array<uint8_t, 256>& gear_low_bytes();

}  // namespace vornak

#pragma once
// The vector pre-filter of the content-cut search. The gear hash only shifts
// left, so its low 8 bits after a byte depend on that byte and the 7 before it
// alone: low8(i) = sum over j = 0..7 of (GEAR[bytes[i - j]] << j), mod 256.
// A kernel computes that for 64 positions at a time and marks where the bits
// under a byte mask are all zero. With a cut mask of at most 8 bits the marks
// are the content candidates themselves; with a wider mask they are the few
// positions (1 in 256 on random data) worth the full test.
//
// The portable kernel is always built; processor-specific ones live in their
// own files and are picked once at run time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornak {

// For every byte i of bytes[0, 64 * words), sets bit i % 64 of masks[i / 64]
// when (low8(i) & byte_mask) == 0, clears it otherwise. The 64 bytes before
// `bytes` must be readable: they are the hash's lead-in.
using GearScanFn = void (*)(const uint8_t* bytes, size_t words, uint8_t byte_mask, uint64_t* masks);

inline constexpr size_t gear_scan_lead_in = 64;

void gear_scan_portable(const uint8_t* bytes, size_t words, uint8_t byte_mask, uint64_t* masks);

struct GearScanKernel {
    const char* name;
    GearScanFn scan;
    bool supported;  // this processor can run it
};

// Every kernel built into the library, in order of preference; the portable
// kernel comes last and is always supported.
std::vector<GearScanKernel> gear_scan_kernels();

// The first supported kernel of gear_scan_kernels(), chosen on first use.
const GearScanKernel& gear_scan_kernel();

}  // namespace vornak

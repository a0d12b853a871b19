#pragma once
// The kernels of the content-cut search: they mark, 64 positions at a time,
// where the gear hash of the bytes up to a position passes the content test
// (its bits under the cut mask all zero). The hash only shifts left, so its
// low k bits after a byte depend on that byte and the k - 1 before it alone.
//
// The portable kernel rolls the 64-bit hash in four lanes and marks exactly.
// The vector kernels are filters: the low 8 bits after byte i are
// sum over j = 0..7 of (GEAR[bytes[i - j]] << j) mod 256, which they compute
// for whole vectors of positions with a byte lookup and three doublings-and-
// adds; they mark where the bits of the cut mask among those 8 are zero. With
// a mask of at most 8 bits that is exact; with a wider one the marks are the
// few positions (1 in 256 on random data) worth the full test.
//
// The portable kernel is always built; processor-specific ones live in their
// own files and are listed by one run-time dispatch.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornak {

// For every byte i of bytes[0, 64 * words), sets bit i % 64 of marks[i / 64]
// when the hash after byte i, rolled over bytes[i - 63, i], passes the test
// for `mask` (2^k - 1, k < 64), clears it otherwise; a filter kernel tests
// only the low 8 bits of the mask. The 64 bytes before `bytes` must be
// readable: they are the hash's lead-in.
using GearScanFn = void (*)(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks);

inline constexpr size_t gear_scan_lead_in = 64;

void gear_scan_portable(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks);

struct GearScanKernel {
    const char* name;
    GearScanFn scan;
    bool filter;     // tests only the low 8 bits of the mask
    bool supported;  // this processor can run it
};

// Every kernel built into the library, in order of preference; the portable
// kernel is always supported, and one listed after it is never preferred.
std::vector<GearScanKernel> gear_scan_kernels();

// The portable kernel.
const GearScanKernel& gear_scan_portable_kernel();

}  // namespace vornak

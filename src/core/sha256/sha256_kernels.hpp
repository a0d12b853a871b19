#pragma once
// SHA-256 compression kernels. Each consumes `blocks` whole 64-byte blocks
// starting at `data` into the chaining value `state`. The portable kernel is
// always built; processor-specific ones live in their own files and are picked
// once at run time by sha256_compress_kernel().

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornak {

using Sha256CompressFn = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);

// The SHA-256 round constants K0..K63.
extern const uint32_t sha256_round_constants[64];

void sha256_compress_portable(uint32_t state[8], const uint8_t* data, size_t blocks);

struct Sha256Kernel {
    const char* name;
    Sha256CompressFn compress;
    bool supported;  // this processor can run it
};

// Every kernel built into the library, in order of preference; the portable
// kernel comes last and is always supported.
std::vector<Sha256Kernel> sha256_kernels();

// The first supported kernel of `kernels` (portable when none is).
Sha256CompressFn sha256_pick_kernel(const std::vector<Sha256Kernel>& kernels);

// The fastest kernel this processor supports, chosen on first use.
Sha256CompressFn sha256_compress_kernel();

// Several independent messages advanced together: lane i consumes `blocks`
// whole 64-byte blocks from data[i] into the chaining value states[i]. Every
// lane moves by the same count; callers retire a lane at its message's end.
using Sha256MultiCompressFn = void (*)(uint32_t* const states[], const uint8_t* const data[], size_t blocks);

struct Sha256MultiKernel {
    const char* name;
    unsigned int lanes;  // how many messages one call advances
    Sha256MultiCompressFn compress;
    bool supported;  // this processor can run it
};

// Every multi-message kernel built into the library. The last one is
// "single": one lane through sha256_compress_kernel(), always supported.
std::vector<Sha256MultiKernel> sha256_multi_kernels();

// A kernel with the bytes per second it advanced over all its lanes together.
struct Sha256MultiKernelRate {
    Sha256MultiKernel kernel;
    double bytes_per_second;
};

// Every supported kernel of `kernels`, in their order, with its rate measured
// over `bytes_per_lane` bytes in every lane.
std::vector<Sha256MultiKernelRate> sha256_measure_multi_kernels(const std::vector<Sha256MultiKernel>& kernels,
                                                                size_t bytes_per_lane);

// The kernel of `rated` with the highest rate (the first of equals). Throws
// std::invalid_argument when `rated` is empty.
Sha256MultiKernel sha256_fastest_rated(const std::vector<Sha256MultiKernelRate>& rated);

// For every count r of busy lanes in 1..widest.lanes (index 0 unused), the
// kernel of `rated` no wider than `widest` that hashes r lanes fastest when
// they go through as many calls of it as they fill, idle lanes of the last
// call counting as work; `widest` where `rated` has nothing faster.
std::vector<Sha256MultiKernel> sha256_multi_kernels_by_width(const std::vector<Sha256MultiKernelRate>& rated,
                                                             const Sha256MultiKernel& widest);

// Every multi-message kernel this processor supports with its rate, measured
// once per process.
const std::vector<Sha256MultiKernelRate>& sha256_multi_kernel_rates();

// The multi-message kernel to use here: the fastest of
// sha256_multi_kernel_rates(), chosen once per process.
const Sha256MultiKernel& sha256_multi_kernel();

}  // namespace vornak

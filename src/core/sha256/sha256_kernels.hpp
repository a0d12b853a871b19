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

// The bytes one compression consumes.
inline constexpr size_t sha256_block_bytes = 64;

// Hardware prefetch keeps up neither with a block every few dozen
// nanoseconds from memory or another core's cache, nor with many streams at
// once: the x86 kernels ask for each message's line this many blocks (1 KiB)
// ahead.
inline constexpr size_t sha256_prefetch_blocks_ahead = 16;

// The SHA-256 round constants K0..K63.
extern const uint32_t sha256_round_constants[64];

void sha256_compress_portable(uint32_t state[8], const uint8_t* data, size_t blocks);

struct Sha256Kernel {
    const char* name;
    Sha256CompressFn compress;
    bool supported;  // this processor can run it
    // MB/s on one core of the processor the kernels were tuned on. Only the
    // ratios matter: they plan the lanes, no kernel is timed at run time.
    double nominal_rate = 1;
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
    double nominal_rate = 1;  // MB/s over all lanes together, as for Sha256Kernel
};

// Every multi-message kernel built into the library. The last one is
// "single": one lane through sha256_compress_kernel(), always supported.
std::vector<Sha256MultiKernel> sha256_multi_kernels();

// A kernel with the bytes per second it advances over all its lanes together.
struct Sha256MultiKernelRate {
    Sha256MultiKernel kernel;
    double bytes_per_second;
};

// For every count r of busy lanes in 1..widest.lanes (index 0 unused), the
// kernel of `rated` no wider than `widest` that hashes r lanes fastest when
// they go through as many calls of it as they fill, idle lanes of the last
// call counting as work; `widest` where `rated` has nothing faster.
std::vector<Sha256MultiKernel> sha256_multi_kernels_by_width(const std::vector<Sha256MultiKernelRate>& rated,
                                                             const Sha256MultiKernel& widest);

// How this process hashes: the single-message kernel, the multi-message
// kernel with the most throughput, and the kernel for each count of busy
// lanes, with the nominal rates the lane scheduler weighs work by.
struct Sha256Plan {
    Sha256CompressFn single;
    double single_rate;  // bytes per second, nominal
    Sha256MultiKernel widest;
    double widest_rate;  // bytes per second over all lanes, nominal
    std::vector<Sha256MultiKernel> by_width;  // [r] for r = 1 .. widest.lanes
};

// The plan for these kernels, listed in order of preference: the first
// supported single-message kernel, and the supported multi-message kernel of
// the highest nominal rate (the first of equals). Runs no kernel, so one that
// is never chosen is never executed. Throws std::invalid_argument when no
// multi-message kernel is supported.
Sha256Plan sha256_make_plan(const std::vector<Sha256Kernel>& kernels, const std::vector<Sha256MultiKernel>& multi);

// A plan that uses `kernel` for every lane count, with the engine's
// single-message kernel: for tests that drive one kernel alone.
Sha256Plan sha256_plan_with_only(const Sha256MultiKernel& kernel);

// This process's plan, built once on first use from the kernels this
// processor supports. Every call hashes by it, so processes on one machine
// choose alike.
const Sha256Plan& sha256_plan();

// The multi-message kernel of sha256_plan().
const Sha256MultiKernel& sha256_multi_kernel();

}  // namespace vornak

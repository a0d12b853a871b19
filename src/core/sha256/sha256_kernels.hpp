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

#if defined(__x86_64__)
// x86-64 SHA extensions. Only callable where the processor reports SHA, SSSE3
// and SSE4.1; sha256_kernels() says whether this one does.
void sha256_compress_shani(uint32_t state[8], const uint8_t* data, size_t blocks);

// Two independent messages of `blocks` blocks each, compressed side by side;
// same requirements as sha256_compress_shani. Not used by the engine.
void sha256_compress_shani_x2(uint32_t state_a[8], const uint8_t* data_a, uint32_t state_b[8], const uint8_t* data_b,
                              size_t blocks);
#endif

#if defined(__aarch64__)
// ARMv8 SHA-2 instructions. Only callable where the kernel reports HWCAP_SHA2;
// sha256_kernels() says whether this processor does.
void sha256_compress_armv8(uint32_t state[8], const uint8_t* data, size_t blocks);

// Two messages interleaved through the same instructions, in the form of a
// Sha256MultiCompressFn (two lanes); same requirement.
void sha256_compress_armv8_x2(uint32_t* const states[], const uint8_t* const data[], size_t blocks);
#endif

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

// The multi-message kernel to use here, chosen once per process (by a short
// measurement where the processor supports more than one).
const Sha256MultiKernel& sha256_multi_kernel();

}  // namespace vornak

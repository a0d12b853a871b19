#pragma once
// SHA-256 compression kernels. Each consumes `blocks` whole 64-byte blocks
// starting at `data` into the chaining value `state`. The portable kernel is
// always built; processor-specific ones live in their own files and are picked
// once at run time by sha256_compress_kernel().

#include <cstddef>
#include <cstdint>

namespace vornak {

using Sha256CompressFn = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);

// The SHA-256 round constants K0..K63.
extern const uint32_t sha256_round_constants[64];

void sha256_compress_portable(uint32_t state[8], const uint8_t* data, size_t blocks);

// The fastest kernel this processor supports, chosen on first use.
Sha256CompressFn sha256_compress_kernel();

}  // namespace vornak

// Run-time choice of the SHA-256 compression kernel.

#include "sha256_kernels.hpp"

namespace vornak {

Sha256CompressFn sha256_compress_kernel() {
    static const Sha256CompressFn chosen = sha256_compress_portable;
    return chosen;
}

}  // namespace vornak

#pragma once
// Incremental SHA-256 (FIPS 180-4). One engine per message; never shared
// between threads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sha256/sha256_kernels.hpp"

namespace vornak {

class SHA256 {
public:
    // The chaining value every message starts from (H0 of FIPS 180-4).
    static constexpr uint32_t initial_state[8] = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    };

    // Compresses with the fastest kernel this processor supports.
    SHA256();
    // Compresses with `kernel`, which must be supported here (tests compare
    // kernels through this).
    explicit SHA256(Sha256CompressFn kernel);
    // Resumes a message whose first `bytes_done` bytes (a multiple of 64)
    // were compressed elsewhere, such as in a lane of a multi-message kernel,
    // into the chaining value `state`.
    SHA256(const uint32_t state[8], uint64_t bytes_done);

    // Appends `len` bytes to the message; a length of 0 does not touch `data`.
    void update(const uint8_t* data, size_t len);
    void update(const std::string& data);

    // Finishes the message and returns the 32 digest bytes, which live as long
    // as the engine. Call exactly one of digest()/hexdigest(), once.
    const uint8_t* digest();
    std::string hexdigest();

    // 64 lowercase hex characters for a 32-byte digest.
    static std::string toString(const uint8_t* digest);
    // The same 64 characters written to `out`, without allocating.
    static void write_hex(const uint8_t* digest, char* out);

    static std::string hash_bytes(const uint8_t* data, size_t len);
    static std::string hash_bytes(const std::string& data);

private:
    // Compresses the staged 64-byte `block` into `state`.
    void transform();

    uint8_t block[64];
    uint32_t block_len;
    uint64_t bit_count;
    uint32_t state[8];
    uint8_t digest_bytes[32];
    Sha256CompressFn compress;
};

}  // namespace vornak

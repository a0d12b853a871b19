/*
 * Cuts a byte stream into 64-byte blocks, runs them through a compression kernel and applies the
 * SHA-256 padding at the end. update() stages a tail shorter than a block, and bit_count covers
 * compressed blocks only, so digest() adds the tail's bits itself. digest() pads inside the
 * staging block and compresses into state, which is why an engine cannot go on afterwards.
 */
#include "sha256/sha256.hpp"

#include <cstring>

namespace vornak {

SHA256::SHA256() : SHA256(sha256_compress_kernel()) {}

SHA256::SHA256(Sha256CompressFn kernel) : block_len(0), bit_count(0), compress(kernel) {
    std::memcpy(state, initial_state, sizeof state);
}

SHA256::SHA256(const uint32_t resumed_state[8], uint64_t bytes_done) : SHA256() {
    std::memcpy(state, resumed_state, sizeof state);
    // Nothing is staged yet, so the count must stand for whole blocks: 128 bytes done gives 1024
    // bits.
    bit_count = bytes_done * 8;
}

void SHA256::transform() {
    compress(state, block, 1);
}

void SHA256::update(const uint8_t* data, size_t len) {
    if (len == 0) return;
    // Top up a partly filled block first.
    if (block_len > 0) {
        size_t take = 64 - block_len;
        if (take > len) take = len;
        std::memcpy(block + block_len, data, take);
        block_len += static_cast<uint32_t>(take);
        data += take;
        len -= take;
        // A full block is compressed at once, so block_len stays below 64 between calls and
        // digest() has room for its 0x80 byte.
        if (block_len < 64) return;
        transform();
        bit_count += 512;
        block_len = 0;
    }
    // Whole blocks go to the kernel straight from the caller's buffer.
    size_t whole = len / 64;
    if (whole > 0) {
        compress(state, data, whole);
        bit_count += uint64_t(whole) * 512;
        data += whole * 64;
        len -= whole * 64;
    }
    if (len > 0) {
        std::memcpy(block, data, len);
        block_len = static_cast<uint32_t>(len);
    }
}

void SHA256::update(const std::string& data) {
    update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

const uint8_t* SHA256::digest() {
    const uint32_t L = block_len;
    block[L] = 0x80;
    // The marker and the 8-byte length need 9 bytes. L = 55 just fits; L = 56 zeroes bytes 57 to
    // 63, compresses, and puts the length in a second block.
    if (L <= 55) {
        std::memset(block + L + 1, 0, 55 - L);
    } else {
        std::memset(block + L + 1, 0, 63 - L);
        transform();
        std::memset(block, 0, 56);
    }
    bit_count += uint64_t(L) * 8;
    // Big-endian length: a 3-byte message has 24 bits, so only block[63] is nonzero, 0x18.
    for (int i = 0; i < 8; ++i) block[56 + i] = uint8_t(bit_count >> (56 - 8 * i));
    transform();
    for (int i = 0; i < 8; ++i) {
        digest_bytes[4 * i] = uint8_t(state[i] >> 24);
        digest_bytes[4 * i + 1] = uint8_t(state[i] >> 16);
        digest_bytes[4 * i + 2] = uint8_t(state[i] >> 8);
        digest_bytes[4 * i + 3] = uint8_t(state[i]);
    }
    return digest_bytes;
}

std::string SHA256::hexdigest() { return toString(digest()); }

std::string SHA256::toString(const uint8_t* digest) {
    std::string out(64, '0');
    write_hex(digest, out.data());
    return out;
}

// Writes no terminator; the high nibble comes first, so 0xa5 becomes "a5".
void SHA256::write_hex(const uint8_t* digest, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
}

std::string SHA256::hash_bytes(const uint8_t* data, size_t len) {
    SHA256 engine;
    engine.update(data, len);
    return engine.hexdigest();
}

std::string SHA256::hash_bytes(const std::string& data) {
    SHA256 engine;
    engine.update(data);
    return engine.hexdigest();
}

}  // namespace vornak

/*
 * Checks the handling around SHA-256 compression: one-shot hashes are the reference for piecewise
 * updates, raw bytes for string input, and fixed values for the hex output.
 */
#include <gtest/gtest.h>

#include <random>

#include "sha256/sha256.hpp"

using vornak::SHA256;

namespace {

std::string hash_of(const std::vector<uint8_t>& m) { return SHA256::hash_bytes(m.data(), m.size()); }

}  // namespace

// Splitting a message over update calls of every size, zero included, must not
// change the digest: this exercises the staging block against the direct path.
TEST(Sha256Engine, SplitUpdatesMatchOneShot) {
    std::mt19937 rng(7);
    // Padding adds at least 9 bytes (0x80 and a 64-bit length), so 55 bytes still fit one 64-byte
    // block while 56 spill into a second; 119 and 120 straddle the next such edge.
    for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 4099u}) {
        std::vector<uint8_t> msg(len);
        for (auto& b : msg) b = uint8_t(rng());
        const std::string expected = hash_of(msg);
        for (size_t step : {1u, 3u, 63u, 64u, 65u, 200u}) {
            SHA256 engine;
            // With len 0 the body never runs, so the digest comes from an engine that was never
            // updated.
            for (size_t pos = 0; pos < len; pos += step) {
                engine.update(msg.data() + pos, std::min(step, len - pos));
                engine.update(nullptr, 0);
            }
            EXPECT_EQ(engine.hexdigest(), expected) << "len " << len << " step " << step;
        }
    }
}

TEST(Sha256Engine, StringUpdateHashesEmbeddedZeros) {
    // The explicit length keeps the zeros; built from the literal alone, the string would end at
    // "a".
    const std::string with_zeros("a\0b\0", 4);
    const uint8_t raw[] = {'a', 0, 'b', 0};
    EXPECT_EQ(SHA256::hash_bytes(with_zeros), SHA256::hash_bytes(raw, 4));
    EXPECT_NE(SHA256::hash_bytes(with_zeros), SHA256::hash_bytes(std::string("a")));
}

TEST(Sha256Engine, HexFormKeepsLeadingZeros) {
    uint8_t digest[32] = {};
    digest[0] = 0x0f;
    digest[31] = 0xa0;
    const std::string hex = SHA256::toString(digest);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 2), "0f");
    EXPECT_EQ(hex.substr(62), "a0");
    EXPECT_EQ(SHA256::hash_bytes(std::string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

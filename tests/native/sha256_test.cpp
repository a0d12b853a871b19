#include <gtest/gtest.h>

#include <random>

#include "nist_vectors.hpp"
#include "sha256.hpp"

using vornak::SHA256;
using namespace vornak_test;

namespace {

std::string hash_of(const std::vector<uint8_t>& m) { return SHA256::hash_bytes(m.data(), m.size()); }

}  // namespace

TEST(Sha256Nist, ShortAndLongMessages) {
    for (const char* file : {"sha256/SHA256ShortMsg.rsp", "sha256/SHA256LongMsg.rsp"}) {
        const auto vectors = read_message_vectors(file);
        ASSERT_GT(vectors.size(), 60u) << file;
        for (const NistVector& v : vectors) EXPECT_EQ(hash_of(v.message), v.digest) << file << " len " << v.message.size();
    }
}

TEST(Sha256Nist, MonteCarlo) {
    const MonteCarlo mc = read_monte_carlo("sha256/SHA256Monte.rsp");
    ASSERT_EQ(mc.checkpoints.size(), 100u);
    std::vector<uint8_t> seed = mc.seed;
    for (const std::string& expected : mc.checkpoints) {
        std::vector<uint8_t> m0 = seed, m1 = seed, m2 = seed;
        for (int i = 3; i < 1003; ++i) {
            SHA256 engine;
            engine.update(m0.data(), m0.size());
            engine.update(m1.data(), m1.size());
            engine.update(m2.data(), m2.size());
            const uint8_t* d = engine.digest();
            m0 = std::move(m1);
            m1 = std::move(m2);
            m2.assign(d, d + 32);
        }
        ASSERT_EQ(SHA256::toString(m2.data()), expected);
        seed = m2;
    }
}

// Splitting a message over update calls of every size, zero included, must not
// change the digest: this exercises the staging block against the direct path.
TEST(Sha256Engine, SplitUpdatesMatchOneShot) {
    std::mt19937 rng(7);
    for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 4099u}) {
        std::vector<uint8_t> msg(len);
        for (auto& b : msg) b = uint8_t(rng());
        const std::string expected = hash_of(msg);
        for (size_t step : {1u, 3u, 63u, 64u, 65u, 200u}) {
            SHA256 engine;
            for (size_t pos = 0; pos < len; pos += step) {
                engine.update(msg.data() + pos, std::min(step, len - pos));
                engine.update(nullptr, 0);
            }
            EXPECT_EQ(engine.hexdigest(), expected) << "len " << len << " step " << step;
        }
    }
}

TEST(Sha256Engine, StringUpdateHashesEmbeddedZeros) {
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

// Every compression kernel against the NIST vectors, against each other and
// through the engine; kernels this processor cannot run are skipped.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nist_vectors.hpp"
#include "sha256/sha256.hpp"
#include "sha256/sha256_kernels.hpp"
#include "sha256_kernel_support.hpp"

using vornak::SHA256;
using vornak::Sha256Kernel;
using namespace vornak_test;

namespace {

std::string hash_with(vornak::Sha256CompressFn kernel, const uint8_t* data, size_t len) {
    SHA256 engine(kernel);
    engine.update(data, len);
    return engine.hexdigest();
}

std::string hash_with(vornak::Sha256CompressFn kernel, const std::vector<uint8_t>& m) {
    return hash_with(kernel, m.data(), m.size());
}

class Sha256EachKernel : public testing::TestWithParam<Sha256Kernel> {
protected:
    void SetUp() override {
        if (!GetParam().supported) GTEST_SKIP() << GetParam().name << " is not supported by this processor";
    }
    vornak::Sha256CompressFn kernel() const { return GetParam().compress; }
};

TEST_P(Sha256EachKernel, NistShortAndLongMessages) {
    for (const char* file : {"sha256/SHA256ShortMsg.rsp", "sha256/SHA256LongMsg.rsp"}) {
        const auto vectors = read_message_vectors(file);
        ASSERT_GT(vectors.size(), 60u) << file;
        for (const NistVector& v : vectors)
            EXPECT_EQ(hash_with(kernel(), v.message), v.digest) << file << " len " << v.message.size();
    }
}

TEST_P(Sha256EachKernel, NistMonteCarlo) {
    const MonteCarlo mc = read_monte_carlo("sha256/SHA256Monte.rsp");
    ASSERT_EQ(mc.checkpoints.size(), 100u);
    std::vector<uint8_t> seed = mc.seed;
    for (const std::string& expected : mc.checkpoints) {
        std::vector<uint8_t> m0 = seed, m1 = seed, m2 = seed;
        for (int i = 3; i < 1003; ++i) {
            SHA256 engine(kernel());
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

// The FIPS 180-2 long example: 15,625 blocks through one kernel call.
TEST_P(Sha256EachKernel, MillionAs) {
    const std::vector<uint8_t> m(1000000, 'a');
    EXPECT_EQ(hash_with(kernel(), m), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Random messages of every length up to a few blocks and some long ones, fed
// in one call, against the portable kernel fed a byte at a time (so that every
// block goes through the staging path instead).
TEST_P(Sha256EachKernel, RandomMessagesMatchBytewisePortable) {
    std::mt19937 rng(2024);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {1023u, 1024u, 1025u, 4096u + 55, 65536u + 63, 1000003u}) lengths.push_back(n);
    for (size_t len : lengths) {
        const std::vector<uint8_t> msg = random_bytes(rng, len);
        SHA256 bytewise(vornak::sha256_compress_portable);
        for (uint8_t b : msg) bytewise.update(&b, 1);
        ASSERT_EQ(hash_with(kernel(), msg), bytewise.hexdigest()) << "len " << len;
    }
}

// Compression alone, from random chaining values (not just the standard
// initial one, which would hide a mix-up between equal-looking words) over
// random runs of blocks, at every alignment of the data.
TEST_P(Sha256EachKernel, MatchesPortableFromRandomStates) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        const size_t blocks = 1 + rng() % 40;
        const size_t misalign = round % 8;
        const std::vector<uint8_t> data = random_bytes(rng, blocks * 64 + misalign);
        uint32_t expected[8], actual[8];
        for (auto& word : expected) word = uint32_t(rng());
        std::memcpy(actual, expected, sizeof actual);
        vornak::sha256_compress_portable(expected, data.data() + misalign, blocks);
        kernel()(actual, data.data() + misalign, blocks);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(actual[i], expected[i]) << "word " << i << " after " << blocks << " blocks";
    }
}

INSTANTIATE_TEST_SUITE_P(Sha256, Sha256EachKernel, testing::ValuesIn(vornak::sha256_kernels()),
                         kernel_param_name<Sha256Kernel>);

TEST(Sha256KernelChoice, FallsBackToPortableWhenNothingFasterIsSupported) {
    std::vector<Sha256Kernel> kernels = vornak::sha256_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.back().name, "portable");
    EXPECT_TRUE(kernels.back().supported);

    for (Sha256Kernel& k : kernels) k.supported = (k.compress == vornak::sha256_compress_portable);
    EXPECT_EQ(vornak::sha256_pick_kernel(kernels), vornak::sha256_compress_portable);

    for (Sha256Kernel& k : kernels) k.supported = true;
    EXPECT_EQ(vornak::sha256_pick_kernel(kernels), kernels.front().compress);
}

TEST(Sha256KernelChoice, EngineUsesTheBestSupportedKernel) {
    const std::vector<Sha256Kernel> kernels = vornak::sha256_kernels();
    const vornak::Sha256CompressFn chosen = vornak::sha256_compress_kernel();
    EXPECT_EQ(chosen, vornak::sha256_pick_kernel(kernels));
    // The SHA extensions, where present, beat everything else.
    for (const Sha256Kernel& k : kernels)
        if (std::string(k.name) == "shani") {
            EXPECT_EQ(chosen == k.compress, k.supported);
        }
}

}  // namespace

// Every multi-message kernel against the NIST vectors and, lane by lane,
// against the portable kernel; kernels this processor cannot run are skipped.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hashing/range_hasher.hpp"
#include "nist_vectors.hpp"
#include "sha256/sha256.hpp"
#include "sha256/sha256_kernels.hpp"
#include "sha256_kernel_support.hpp"

using vornak::Sha256MultiKernel;
using vornak::Sha256MultiKernelRate;
using namespace vornak_test;

namespace {

class Sha256EachMultiKernel : public testing::TestWithParam<Sha256MultiKernel> {
protected:
    void SetUp() override {
        if (!GetParam().supported) GTEST_SKIP() << GetParam().name << " is not supported by this processor";
    }
    const Sha256MultiKernel& kernel() const { return GetParam(); }
};

// Messages of different lengths share the lanes, so every lane is at a
// different block of a different message whenever the kernel runs.
TEST_P(Sha256EachMultiKernel, NistMessagesThroughSharedLanes) {
    std::mt19937 rng(7);
    for (const char* file : {"sha256/SHA256ShortMsg.rsp", "sha256/SHA256LongMsg.rsp"}) {
        const auto vectors = read_message_vectors(file);
        std::vector<std::vector<uint8_t>> messages;
        for (const NistVector& v : vectors) messages.push_back(v.message);
        const std::vector<std::string> digests = hash_through_lanes(kernel(), messages, rng);
        for (size_t i = 0; i < vectors.size(); ++i)
            EXPECT_EQ(digests[i], vectors[i].digest) << file << " len " << vectors[i].message.size();
    }
}

TEST_P(Sha256EachMultiKernel, RandomMessagesMatchPortable) {
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> messages;
    for (size_t n = 0; n <= 200; n += 1) messages.push_back(random_bytes(rng, n));
    for (size_t n : {1023u, 4096u + 55, 65536u + 63, 100003u}) messages.push_back(random_bytes(rng, n));
    const std::vector<std::string> digests = hash_through_lanes(kernel(), messages, rng);
    for (size_t i = 0; i < messages.size(); ++i)
        ASSERT_EQ(digests[i], vornak::SHA256::hash_bytes(messages[i].data(), messages[i].size()))
            << "len " << messages[i].size();
}

// One call from random chaining values, each lane over its own data at its
// own alignment, against the portable kernel lane by lane; no lane may leak
// into another. Zero blocks leave every state alone.
TEST_P(Sha256EachMultiKernel, LanesMatchPortableFromRandomStates) {
    std::mt19937 rng(5);
    const unsigned int lanes = kernel().lanes;
    for (int round = 0; round < 60; ++round) {
        const size_t blocks = round == 0 ? 0 : 1 + rng() % 40;
        std::vector<std::vector<uint8_t>> data(lanes);
        std::vector<std::vector<uint32_t>> expected(lanes), actual(lanes);
        std::vector<uint32_t*> states(lanes);
        std::vector<const uint8_t*> pointers(lanes);
        for (unsigned int i = 0; i < lanes; ++i) {
            const size_t misalign = (round + i) % 13;
            data[i] = random_bytes(rng, blocks * 64 + misalign);
            pointers[i] = data[i].data() + misalign;
            for (int j = 0; j < 8; ++j) expected[i].push_back(uint32_t(rng()));
            actual[i] = expected[i];
            states[i] = actual[i].data();
            vornak::sha256_compress_portable(expected[i].data(), pointers[i], blocks);
        }
        kernel().compress(states.data(), pointers.data(), blocks);
        for (unsigned int i = 0; i < lanes; ++i)
            ASSERT_EQ(actual[i], expected[i]) << "lane " << i << " after " << blocks << " blocks";
    }
}

// Ranges of one buffer hashed in place, lanes shared and retired at
// different times: overlapping, empty, sub-block and one far longer than the
// rest (which ends up alone), in no order of length.
TEST_P(Sha256EachMultiKernel, RangesOfABufferInMemory) {
    std::mt19937 rng(17);
    const std::vector<uint8_t> data = random_bytes(rng, 300000);
    std::vector<vornak::ByteRange> ranges = {{0, 0}, {5, 63}, {7, 64}, {0, 300000}, {1, 129}};
    for (int i = 0; i < 70; ++i) {
        const uint64_t length = rng() % 6000;
        ranges.push_back({rng() % (data.size() - length), length});
    }
    const vornak::Sha256Plan plan = vornak::sha256_plan_with_only(kernel());
    for (const unsigned int workers : {1u, 2u, 5u}) {
        std::vector<vornak::Sha256Digest> digests(ranges.size());
        int polls = 0;
        vornak::hash_ranges_in_memory(data.data(), ranges, digests, [&polls] { ++polls; }, plan, workers);
        if (workers == 1) {
            EXPECT_GT(polls, 0);  // with helpers, they may take every batch
        }
        for (size_t i = 0; i < ranges.size(); ++i)
            ASSERT_EQ(vornak::SHA256::toString(digests[i].data()),
                      vornak::SHA256::hash_bytes(data.data() + ranges[i].offset, ranges[i].length))
                << "range " << i << " workers " << workers;
    }
}

// A poll hook that throws stops the call: the exception leaves once the
// helpers are joined. A GiB of hashing outlasts the poll interval on any
// number of cores.
TEST(HashRangesInMemory, ThrowingPollStopsTheHelpers) {
    std::mt19937 rng(3);
    const std::vector<uint8_t> data = random_bytes(rng, 1 << 20);
    const std::vector<vornak::ByteRange> ranges(1024, vornak::ByteRange{0, 1 << 20});
    std::vector<vornak::Sha256Digest> digests(ranges.size());
    EXPECT_THROW(vornak::hash_ranges_in_memory(data.data(), ranges, digests,
                                               [] { throw std::runtime_error("stop"); }, vornak::sha256_plan(), 3),
                 std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Sha256, Sha256EachMultiKernel, testing::ValuesIn(vornak::sha256_multi_kernels()),
                         kernel_param_name<Sha256MultiKernel>);

TEST(Sha256MultiKernelChoice, SingleIsLastAndAlwaysSupported) {
    const std::vector<Sha256MultiKernel> kernels = vornak::sha256_multi_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.back().name, "single");
    EXPECT_EQ(kernels.back().lanes, 1u);
    EXPECT_TRUE(kernels.back().supported);
}

// Kernels with distinct entry points that count their calls: planning must run none.
int stand_in_calls = 0;
template <int>
void stand_in_compress(uint32_t* const[], const uint8_t* const[], size_t) {
    ++stand_in_calls;
}
void stand_in_single(uint32_t*, const uint8_t*, size_t) { ++stand_in_calls; }

// The plan follows the preference order and the nominal rates of supported
// kernels only, and executes none of them.
TEST(Sha256MultiKernelChoice, PlanRunsNoKernelAndSkipsUnsupportedOnes) {
    const vornak::Sha256Kernel fast{"fast", stand_in_single, false, 2000};
    const vornak::Sha256Kernel slow{"slow", vornak::sha256_compress_portable, true, 300};
    const Sha256MultiKernel x2{"x2", 2, stand_in_compress<2>, true, 1900};
    const Sha256MultiKernel x16{"x16", 16, stand_in_compress<16>, false, 3200};
    const Sha256MultiKernel x8{"x8", 8, stand_in_compress<8>, true, 1400};
    const Sha256MultiKernel single{"single", 1, stand_in_compress<1>, true, 300};
    stand_in_calls = 0;
    const vornak::Sha256Plan plan = vornak::sha256_make_plan({fast, slow}, {x2, x16, x8, single});
    EXPECT_EQ(stand_in_calls, 0);
    EXPECT_EQ(plan.single, vornak::sha256_compress_portable);
    EXPECT_STREQ(plan.widest.name, "x2");
    EXPECT_EQ(plan.widest_rate, 1900e6);
    ASSERT_EQ(plan.by_width.size(), 3u);
    // One lane of x2 (950 MB/s) beats the single-message kernel (300 MB/s).
    EXPECT_STREQ(plan.by_width[1].name, "x2");
    EXPECT_STREQ(plan.by_width[2].name, "x2");
    EXPECT_THROW(vornak::sha256_make_plan({slow}, {}), std::invalid_argument);

    // This process's plan: supported kernels only, the same object every time.
    const vornak::Sha256Plan& here = vornak::sha256_plan();
    EXPECT_EQ(&here, &vornak::sha256_plan());
    EXPECT_EQ(here.single, vornak::sha256_compress_kernel());
    for (unsigned int r = 1; r < here.by_width.size(); ++r) EXPECT_TRUE(here.by_width[r].supported) << r;
    EXPECT_TRUE(here.widest.supported);
}

// Rates measured on two processors (MB/s over all lanes): wide kernels half
// empty lose to several calls of a narrow one, and a slow single lane loses
// to a mostly empty wide kernel.
TEST(Sha256MultiKernelChoice, PlanPerBusyLaneCountMaximisesUsefulRate) {
    const Sha256MultiKernel single{"single", 1, stand_in_compress<1>, true};
    const Sha256MultiKernel x2{"shani_x2", 2, stand_in_compress<2>, true};
    const Sha256MultiKernel x8{"avx2_x8", 8, stand_in_compress<8>, true};
    const Sha256MultiKernel x16{"avx512_x16", 16, stand_in_compress<16>, true};
    const struct {
        std::vector<Sha256MultiKernelRate> rated;
        Sha256MultiKernel widest;
        std::string expected;  // kernel names for r = 1, 2, ...
    } cases[] = {
        {{{x2, 1938}, {x16, 3260}, {x8, 1413}, {single, 1560}}, x16,
         "single shani_x2 single shani_x2 shani_x2 shani_x2 shani_x2 shani_x2 " +
             std::string("avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16")},
        {{{x16, 3264}, {x8, 1371}, {single, 448}}, x16,
         "single single avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16 " +
             std::string("avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16 avx512_x16")},
        // Nothing wider than the chosen kernel, even when it is faster.
        {{{x2, 1938}, {x16, 3260}, {x8, 1413}, {single, 1560}}, x8,
         "single shani_x2 single shani_x2 shani_x2 shani_x2 shani_x2 shani_x2"},
        // The chosen kernel alone, without a measured rate.
        {{}, x8, "avx2_x8 avx2_x8 avx2_x8 avx2_x8 avx2_x8 avx2_x8 avx2_x8 avx2_x8"},
    };
    for (const auto& c : cases) {
        const std::vector<Sha256MultiKernel> plan = vornak::sha256_multi_kernels_by_width(c.rated, c.widest);
        ASSERT_EQ(plan.size(), c.widest.lanes + 1);
        std::string names;
        for (unsigned int r = 1; r < plan.size(); ++r) names += std::string(r > 1 ? " " : "") + plan[r].name;
        EXPECT_EQ(names, c.expected) << "widest " << c.widest.name;
    }
}

}  // namespace

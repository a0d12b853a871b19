// The lane hasher against the single-message engine, with every multi-message
// kernel this processor runs: ranges of lengths around the block, padding and
// piece edges, lanes finishing at different times, a huge range among tiny
// ones, more ranges than the window holds, and files shorter than the ranges.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lane_hasher.hpp"
#include "sha256.hpp"
#include "sha256_kernel_support.hpp"
#include "sha256_kernels.hpp"
#include "temp_file.hpp"

using namespace vornak;
using vornak_test::TempFile;

namespace {

constexpr size_t piece = LaneHasher::piece_size;

struct Outcome {
    std::vector<std::string> digests;  // in the order the sink saw them
    std::string error;                 // empty when the call succeeded
};

// Busy lanes go through `kernel` alone unless `rates` offers narrower ones.
Outcome hash_ranges(const std::string& path, const std::vector<ByteRange>& ranges, unsigned int workers,
                    const Sha256MultiKernel& kernel, const std::vector<Sha256MultiKernelRate>& rates = {}) {
    const InputFile file = InputFile::open(path);
    Outcome out;
    uint64_t expected_index = 0;
    try {
        LaneHasher hasher(
            file, workers, ranges.size(),
            [&](uint64_t index, const ByteRange&, const uint8_t digest[32]) {
                if (index != expected_index++) throw std::logic_error("out of order");
                out.digests.push_back(SHA256::toString(digest));
            },
            [](uint64_t index, const ByteRange&) { return "short range " + std::to_string(index); }, kernel,
            rates);
        for (const ByteRange& r : ranges) hasher.add(r);
        hasher.finish();
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    }
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

class LaneHasherEachKernel : public testing::TestWithParam<Sha256MultiKernel> {
protected:
    void SetUp() override {
        if (!GetParam().supported) GTEST_SKIP() << GetParam().name << " is not supported by this processor";
    }
};

TEST_P(LaneHasherEachKernel, EveryRangeMatchesTheEngine) {
    const std::vector<uint8_t> data = random_bytes(4 * piece + 4096, 1);
    const TempFile file(data);
    const uint64_t edges[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, piece - 1, piece, piece + 1, 3 * piece + 7};
    std::mt19937_64 rng(2);
    std::vector<ByteRange> ranges;
    // Shuffled lengths at scattered offsets, so lanes end at different times;
    // one range spans nearly the whole file among many tiny ones.
    for (int round = 0; round < 6; ++round)
        for (const uint64_t length : edges) ranges.push_back({rng() % (data.size() - length + 1), length});
    std::shuffle(ranges.begin(), ranges.end(), rng);
    ranges.insert(ranges.begin() + 17, ByteRange{3, data.size() - 3});
    // The kernel alone, then mixed with the narrower ones as the measured
    // rates plan it for each count of busy lanes.
    for (const bool mixed : {false, true})
        for (unsigned int workers : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers" + (mixed ? ", mixed kernels" : ""));
            const Outcome out = hash_ranges(file.path(), ranges, workers, GetParam(),
                                            mixed ? sha256_multi_kernel_rates() : std::vector<Sha256MultiKernelRate>{});
            ASSERT_EQ(out.error, "");
            ASSERT_EQ(out.digests.size(), ranges.size());
            for (size_t i = 0; i < ranges.size(); ++i)
                EXPECT_EQ(out.digests[i], SHA256::hash_bytes(data.data() + ranges[i].offset, ranges[i].length))
                    << "range " << i << " of length " << ranges[i].length;
        }
}

// More ranges than the window holds: the ranges wait for room, and the
// digests still come out complete and in order.
TEST_P(LaneHasherEachKernel, ManyMoreRangesThanTheWindow) {
    const std::vector<uint8_t> data = random_bytes(3 * LaneHasher::window_size + 100, 3);
    const TempFile file(data);
    std::vector<ByteRange> ranges;
    for (uint64_t offset = 0; offset + 3 <= data.size(); offset += 1) ranges.push_back({offset, offset % 4});
    const Outcome out = hash_ranges(file.path(), ranges, 2, GetParam());
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.digests.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); i += 97)
        EXPECT_EQ(out.digests[i], SHA256::hash_bytes(data.data() + ranges[i].offset, ranges[i].length)) << i;
}

// Ranges past the end of the file: the first in range order is reported, even
// where later ones (in other lanes) miss their bytes sooner, and nothing after
// it reaches the sink.
TEST_P(LaneHasherEachKernel, FirstShortRangeInOrderIsReported) {
    const std::vector<uint8_t> data = random_bytes(2 * piece + 1000, 4);
    const TempFile file(data);
    const uint64_t size = data.size();
    const struct {
        std::vector<ByteRange> ranges;
        size_t first_short;
    } cases[] = {
        {{{0, 10}, {0, size + 1}, {size, 1}, {5, 5}}, 1},       // short at its third piece; range 2 at once
        {{{0, 100}, {size - 1, 1}, {size, 0}, {size, 1}, {0, 1}}, 3},
        {{{1, 3 * piece}, {2, 64}, {3, 64}, {size + 5, 64}}, 0},
    };
    for (const auto& c : cases) {
        for (unsigned int workers : {1u, 2u}) {
            const Outcome out = hash_ranges(file.path(), c.ranges, workers, GetParam());
            EXPECT_EQ(out.error, "short range " + std::to_string(c.first_short)) << workers << " workers";
            EXPECT_EQ(out.digests.size(), c.first_short) << workers << " workers";
        }
    }
}

// A call that ends with an exception between adding ranges and finish(): the
// hasher stops, ranges still queued are never read, the workers are joined.
TEST(LaneHasher, LeavingWithoutFinishDropsQueuedRanges) {
    const TempFile file(random_bytes(1 << 20, 5));
    const InputFile input = InputFile::open(file.path());
    const uint64_t ranges = 1024;  // a GiB of hashing in all
    std::atomic<uint64_t> hashed{0};
    try {
        LaneHasher hasher(
            input, 2, ranges, [&hashed](uint64_t, const ByteRange&, const uint8_t*) { ++hashed; },
            [](uint64_t, const ByteRange&) { return std::string("short"); });
        for (uint64_t i = 0; i < ranges; ++i) hasher.add({0, 1 << 20});
        throw std::runtime_error("the caller failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the caller failed");
    }
    EXPECT_LT(hashed.load(), ranges / 2);
}

INSTANTIATE_TEST_SUITE_P(Sha256, LaneHasherEachKernel, testing::ValuesIn(sha256_multi_kernels()),
                         [](const testing::TestParamInfo<Sha256MultiKernel>& info) { return info.param.name; });

}  // namespace

// The range hasher's schedule as a table, lengths and machine in, schedule
// out, with no thread: which ranges run alone (or in pairs), how many lanes a
// worker fills and how many bytes it takes at a time, and the order in which
// the rest share the lanes.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hashing/range_schedule.hpp"

using namespace vornak;

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// Plans by their nominal rates (MB/s); no kernel runs here.
Sha256Plan plan_of(double single, unsigned int widest_lanes, double widest, double two_lanes) {
    const Sha256MultiKernel wide{"wide", widest_lanes, nullptr, true, widest};
    const Sha256MultiKernel two{"two", 2, nullptr, true, two_lanes};
    const Sha256MultiKernel one{"single", 1, nullptr, true, single};
    Sha256Plan plan{nullptr, single * 1e6, wide, widest * 1e6, std::vector<Sha256MultiKernel>(widest_lanes + 1, wide)};
    plan.by_width[1] = one;
    if (widest_lanes >= 2) plan.by_width[2] = widest_lanes == 2 ? wide : two;
    return plan;
}

// SHA extensions with their two-message kernel; AVX2 without them; a made-up
// machine whose lanes are slow but whose two-message kernel is fast.
const Sha256Plan sha_x2 = plan_of(1527, 2, 2656, 2656);
const Sha256Plan avx2_x8 = plan_of(447, 8, 1413, 447);
const Sha256Plan fast_pairs = plan_of(1500, 8, 1600, 2600);

using Jobs = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t none = no_range;

struct Case {
    std::string name;
    std::vector<uint64_t> lengths;
    const Sha256Plan* plan;
    unsigned int workers;
    unsigned int lanes_per_worker;
    Jobs alone;
    std::vector<uint64_t> shared;
};

TEST(RangeSchedule, Table) {
    const std::vector<Case> cases = {
        {"nothing to hash", {}, &sha_x2, 4, 1, {}, {}},
        {"equal leaves keep file order", {MiB, MiB, MiB, MiB, MiB}, &avx2_x8, 2, 3, {}, {0, 1, 2, 3, 4}},
        {"longest first, the earlier of equals first", {10, 30, 20, 30}, &avx2_x8, 1, 4, {}, {1, 3, 2, 0}},
        {"lanes cap at the widest kernel", std::vector<uint64_t>(40, KiB), &avx2_x8, 2, 8, {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
          20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
        {"one worker sends nothing alone", {64 * MiB, KiB}, &sha_x2, 1, 2, {}, {0, 1}},
        {"two long tensors go alone, one per worker", {32 * MiB, 32 * MiB}, &sha_x2, 2, 1,
         {{0, none}, {1, none}}, {}},
        {"a huge range among short ones goes alone", {KiB, 64 * MiB, KiB, 2 * KiB}, &sha_x2, 2, 2,
         {{1, none}}, {3, 0, 2}},
        {"below the alone threshold everything shares", {4 * MiB - 1, 3 * MiB, 100}, &avx2_x8, 2, 2, {},
         {0, 1, 2}},
        {"slow lanes: four long ranges all alone", {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}, &avx2_x8, 2, 2,
         {{0, none}, {1, none}, {2, none}, {3, none}}, {}},
        {"lanes that beat one message keep long ranges", {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}, &sha_x2, 2, 2,
         {}, {0, 1, 2, 3}},
        {"more alone than workers: in pairs", {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}, &fast_pairs, 2, 2,
         {{0, 1}, {2, 3}}, {}},
        {"a second range under half as long stays single", {16 * MiB, 7 * MiB, 16 * MiB, 16 * MiB}, &fast_pairs, 2, 2,
         {{0, 2}, {3, none}, {1, none}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RangeSchedule schedule = plan_schedule(c.lengths, *c.plan, c.workers);
        EXPECT_EQ(schedule.lanes_per_worker, c.lanes_per_worker);
        EXPECT_EQ(schedule.alone, c.alone);
        EXPECT_EQ(schedule.shared, c.shared);
    }
}

// A worker takes no more than its share of the bytes at a time, and holds
// no more than its share of the long ranges: two long ranges and the header
// go to two workers, one long range each, however many lanes they have. One
// worker has no such limits.
TEST(RangeSchedule, SharesOfTheBytesAndOfTheLongRanges) {
    const std::vector<uint64_t> lengths = {200, 512 * KiB, 512 * KiB};
    for (const Sha256Plan* plan : {&sha_x2, &avx2_x8}) {
        const RangeSchedule schedule = plan_schedule(lengths, *plan, 2);
        EXPECT_EQ(schedule.share_bytes, 512 * KiB + 100);
        EXPECT_EQ(schedule.lanes_per_worker, 2u);
        EXPECT_EQ(schedule.shared, (std::vector<uint64_t>{1, 2, 0}));
        EXPECT_EQ(schedule.long_above, (MiB + 200) / 4);
        EXPECT_EQ(schedule.most_long, 1u);
    }
    const RangeSchedule alone = plan_schedule(lengths, sha_x2, 1);
    EXPECT_EQ(alone.share_bytes, MiB + 200);
    EXPECT_EQ(alone.most_long, 0u);
    EXPECT_EQ(alone.long_above, UINT64_MAX);
    // Three long among five on two workers: two of them may share a worker.
    EXPECT_EQ(plan_schedule(std::vector<uint64_t>{MiB, MiB, MiB, 10, 10}, avx2_x8, 2).most_long, 2u);
    EXPECT_EQ(plan_schedule(std::vector<uint64_t>{0, 0}, sha_x2, 2).share_bytes, 1u);
}

// Whatever the machine, every range is scheduled exactly once.
TEST(RangeSchedule, EveryRangeOnce) {
    std::vector<uint64_t> lengths;
    for (uint64_t i = 0; i < 300; ++i) lengths.push_back((i * 7919 % 97) * (i % 5 == 0 ? 3 * MiB : KiB));
    for (const Sha256Plan* plan : {&sha_x2, &avx2_x8, &fast_pairs})
        for (const unsigned int workers : {1u, 2u, 3u, 8u, 64u}) {
            const RangeSchedule schedule = plan_schedule(lengths, *plan, workers);
            std::vector<int> seen(lengths.size());
            for (const auto& [first, second] : schedule.alone) {
                ++seen[first];
                if (second != no_range) ++seen[second];
            }
            for (const uint64_t i : schedule.shared) ++seen[i];
            EXPECT_EQ(seen, std::vector<int>(lengths.size(), 1)) << workers << " workers";
        }
}

}  // namespace

// The range hasher against the single-message engine, with every multi-message
// kernel this processor runs: ranges of lengths around the block, padding and
// piece edges, lanes finishing at different times, a huge range among tiny
// ones, long ranges hashed alone or in pairs, more ranges than the window
// holds, and files shorter than the ranges.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hashing/range_hasher.hpp"
#include "platform/tuning.hpp"
#include "sha256/sha256.hpp"
#include "sha256/sha256_kernels.hpp"
#include "sha256_kernel_support.hpp"
#include "stand_in_plans.hpp"
#include "temp_file.hpp"
#include "thread_count.hpp"

using namespace vornak;
using vornak_test::TempFile;

namespace {

constexpr size_t piece = tuning::cached_piece;

struct Outcome {
    std::vector<std::string> digests;  // in the order the sink saw them
    std::string error;                 // empty when the call succeeded
};

// Busy lanes go through `plan`'s kernels; one worker hashes on the calling thread.
Outcome hash_ranges(const std::string& path, const std::vector<ByteRange>& ranges, unsigned int workers,
                    const Sha256Plan& plan) {
    const InputFile file = InputFile::open(path);
    Outcome out;
    uint64_t expected_index = 0;
    try {
        RangeHasher hasher(
            file, workers, ranges.size(),
            [&](uint64_t index, const ByteRange&, const uint8_t digest[32]) {
                if (index != expected_index++) throw std::logic_error("out of order");
                out.digests.push_back(SHA256::toString(digest));
            },
            [](uint64_t index, const ByteRange&) { return "short range " + std::to_string(index); }, {}, plan);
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

class RangeHasherEachKernel : public testing::TestWithParam<Sha256MultiKernel> {
protected:
    void SetUp() override {
        if (!GetParam().supported) GTEST_SKIP() << GetParam().name << " is not supported by this processor";
    }
    static Sha256Plan only(const Sha256MultiKernel& kernel) { return sha256_plan_with_only(kernel); }
    // `kernel` as the widest, narrower supported ones where they serve a lane count better.
    static Sha256Plan mixed_plan(const Sha256MultiKernel& kernel) {
        Sha256Plan plan = sha256_plan_with_only(kernel);
        std::vector<Sha256MultiKernelRate> rated;
        for (const Sha256MultiKernel& k : sha256_multi_kernels())
            if (k.supported) rated.push_back({k, k.nominal_rate});
        plan.by_width = sha256_multi_kernels_by_width(rated, kernel);
        return plan;
    }
};

TEST_P(RangeHasherEachKernel, EveryRangeMatchesTheEngine) {
    const std::vector<uint8_t> data = random_bytes(4 * piece + 4096, 1);
    const TempFile file(data);
    // Lanes sharing a worker read a sixteenth of its buffer at a time, a lane alone a whole piece.
    const uint64_t shared = tuning::worker_buffer / 16;
    const uint64_t edges[] = {0,         1,      55,         56,    63,        64,    65,
                              119,       120,    shared - 1, shared, shared + 1, piece - 1, piece,
                              piece + 1, 3 * piece + 7};
    std::mt19937_64 rng(2);
    std::vector<ByteRange> ranges;
    // Shuffled lengths at scattered offsets, so lanes end at different times;
    // one range spans nearly the whole file among many tiny ones.
    for (int round = 0; round < 6; ++round)
        for (const uint64_t length : edges) ranges.push_back({rng() % (data.size() - length + 1), length});
    std::shuffle(ranges.begin(), ranges.end(), rng);
    ranges.insert(ranges.begin() + 17, ByteRange{3, data.size() - 3});
    // The kernel alone, then mixed with the narrower ones as the nominal
    // rates plan it for each count of busy lanes.
    for (const bool mixed : {false, true})
        for (unsigned int workers : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers" + (mixed ? ", mixed kernels" : ""));
            const Outcome out = hash_ranges(file.path(), ranges, workers, mixed ? mixed_plan(GetParam()) : only(GetParam()));
            ASSERT_EQ(out.error, "");
            ASSERT_EQ(out.digests.size(), ranges.size());
            for (size_t i = 0; i < ranges.size(); ++i)
                EXPECT_EQ(out.digests[i], SHA256::hash_bytes(data.data() + ranges[i].offset, ranges[i].length))
                    << "range " << i << " of length " << ranges[i].length;
        }
}

// Ranges of several MiB among tiny ones, on two and three workers: long ones
// may go alone on a worker, or two together where the plan's two-lane kernel
// beats one message, and may overlap each other and the tiny ones.
TEST_P(RangeHasherEachKernel, LongRangesAloneOrInPairsMatchTheEngine) {
    constexpr uint64_t MiB = 1024 * 1024;
    const std::vector<uint8_t> data = random_bytes(11 * MiB, 4);
    const TempFile file(data);
    std::vector<ByteRange> ranges = {{0, 5 * MiB + 1}, {MiB + 3, 4 * MiB + 64}, {2 * MiB, 9 * MiB},
                                     {7, 4 * MiB + 4 * MiB / 3}, {5 * MiB, 4 * MiB + 63}};
    for (uint64_t i = 0; i < 300; ++i) ranges.push_back({(i * 7919) % (data.size() - 2000), i * 5 % 2000});
    std::vector<std::string> expected;
    for (const ByteRange& r : ranges) expected.push_back(SHA256::hash_bytes(data.data() + r.offset, r.length));
    for (unsigned int workers : {2u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const Outcome out = hash_ranges(file.path(), ranges, workers, mixed_plan(GetParam()));
        ASSERT_EQ(out.error, "");
        EXPECT_EQ(out.digests, expected);
    }
}

// More ranges than the window holds: the ranges wait for room, and the
// digests still come out complete and in order.
TEST_P(RangeHasherEachKernel, ManyMoreRangesThanTheWindow) {
    const std::vector<uint8_t> data = random_bytes(3 * RangeHasher::window_size + 100, 3);
    const TempFile file(data);
    std::vector<ByteRange> ranges;
    for (uint64_t offset = 0; offset + 3 <= data.size(); offset += 1) ranges.push_back({offset, offset % 4});
    const Outcome out = hash_ranges(file.path(), ranges, 2, only(GetParam()));
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.digests.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); i += 97)
        EXPECT_EQ(out.digests[i], SHA256::hash_bytes(data.data() + ranges[i].offset, ranges[i].length)) << i;
}

// Ranges past the end of the file: the first in range order is reported, even
// where later ones (in other lanes) miss their bytes sooner, and nothing after
// it reaches the sink.
TEST_P(RangeHasherEachKernel, FirstShortRangeInOrderIsReported) {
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
            const Outcome out = hash_ranges(file.path(), c.ranges, workers, only(GetParam()));
            EXPECT_EQ(out.error, "short range " + std::to_string(c.first_short)) << workers << " workers";
            EXPECT_EQ(out.digests.size(), c.first_short) << workers << " workers";
        }
    }
}

// Spans of short ranges among ranges added alone, over a file that may end
// early: every digest matches, indices count a span's ranges, and the first
// range in order that the file does not hold is the one reported, in a span
// or not.
TEST_P(RangeHasherEachKernel, SpansAmongRangesMatchTheEngine) {
    const std::vector<uint8_t> data = random_bytes(3 * piece, 11);
    std::vector<ByteRange> ranges;  // every range of the call, by index
    std::vector<std::pair<ByteRange, uint64_t>> jobs;  // bytes, ranges in a span (0: alone)
    std::mt19937_64 rng(12);
    for (uint64_t offset = 0; offset < data.size() - 70000;) {
        if (jobs.size() % 3 == 2) {
            const ByteRange alone{offset, 1 + rng() % 70000};
            jobs.push_back({alone, 0});
            ranges.push_back(alone);
            offset += alone.length;
            continue;
        }
        const uint64_t count = 1 + rng() % 40, begin = offset;
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t length = rng() % 3000;
            // Ranges of a span may overlap the one before.
            const uint64_t at = k > 0 && k % 5 == 0 ? offset - std::min<uint64_t>(offset - begin, 100) : offset;
            ranges.push_back({at, length});
            offset = std::max(offset, at + length);
        }
        jobs.push_back({{begin, offset - begin}, count});
    }
    const RangeSpans spans_of{[&](uint64_t i) { return ranges[i]; },
                              [](const Sha256Digest* digests, uint64_t count, std::vector<char>& out) {
                                  for (uint64_t k = 0; k < count; ++k) {
                                      const std::string hex = SHA256::toString(digests[k].data());
                                      out.insert(out.end(), hex.begin(), hex.end());
                                  }
                              },
                              nullptr, tuning::span_bytes};
    for (const uint64_t size : {uint64_t(data.size()), ranges[50].offset + 1, ranges[jobs.size() / 2].offset})
        for (const unsigned int workers : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, file of " + std::to_string(size));
            const TempFile file(std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size)));
            const InputFile input = InputFile::open(file.path());
            std::vector<std::string> digests;
            RangeSpans spans = spans_of;
            spans.sink = [&](uint64_t first, uint64_t count, const std::vector<char>& hex) {
                ASSERT_EQ(first, digests.size());
                for (uint64_t k = 0; k < count; ++k) digests.emplace_back(hex.data() + 64 * k, 64);
            };
            std::string error;
            try {
                RangeHasher hasher(
                    input, workers, jobs.size(),
                    [&](uint64_t index, const ByteRange&, const uint8_t digest[32]) {
                        ASSERT_EQ(index, digests.size());
                        digests.push_back(SHA256::toString(digest));
                    },
                    [](uint64_t index, const ByteRange&) { return "short range " + std::to_string(index); }, {},
                    mixed_plan(GetParam()), &spans);
                for (const auto& [bytes, count] : jobs) {
                    if (count > 0) hasher.add_span(bytes, count);
                    else hasher.add(bytes);
                }
                hasher.finish();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            size_t held = 0;
            while (held < ranges.size() && ranges[held].offset + ranges[held].length <= size) ++held;
            EXPECT_EQ(error, held == ranges.size() ? "" : "short range " + std::to_string(held));
            ASSERT_LE(digests.size(), held);
            for (size_t i = 0; i < digests.size(); ++i)
                ASSERT_EQ(digests[i], SHA256::hash_bytes(data.data() + ranges[i].offset, ranges[i].length)) << i;
            if (held == ranges.size()) {
                EXPECT_EQ(digests.size(), ranges.size());
            }
        }
}

// Long ranges that run alone, longest first, so not in range order, and one
// of them past the end of the file: the jobs still to run before it are
// hashed, and that range's failure is the one reported.
TEST(RangeHasher, AFailureAmongRangesThatRunAloneLeavesTheEarlierOnesToRun) {
    constexpr uint64_t MiB = 1024 * 1024;
    const std::vector<uint8_t> data = random_bytes(16 * MiB, 10);
    const TempFile file(data);
    // Lanes far slower than one message alone: every range goes alone.
    const Sha256Plan plan = vornak_test::plan_with_lanes(8);
    // Range 1 fails at its first read, taken when range 2 is done, while
    // the longest still keeps the other worker: range 0 is not yet taken.
    const std::vector<ByteRange> ranges = {{0, 4 * MiB}, {16 * MiB, 8 * MiB}, {0, 9 * MiB}, {0, 15 * MiB}};
    for (int run = 0; run < 3; ++run) {
        const Outcome out = hash_ranges(file.path(), ranges, 2, plan);
        EXPECT_EQ(out.error, "short range 1");
        ASSERT_EQ(out.digests.size(), 1u);
        EXPECT_EQ(out.digests[0], SHA256::hash_bytes(data.data(), 4 * MiB));
    }
}

// A call that ends with an exception between adding ranges and finish(): the
// hasher stops, ranges still queued are never read, the workers are joined.
TEST(RangeHasher, LeavingWithoutFinishDropsQueuedRanges) {
    const TempFile file(random_bytes(1 << 20, 5));
    const InputFile input = InputFile::open(file.path());
    const uint64_t ranges = 1024;  // a GiB of hashing in all
    std::atomic<uint64_t> hashed{0};
    try {
        RangeHasher hasher(
            input, 2, ranges, [&hashed](uint64_t, const ByteRange&, const uint8_t*) { ++hashed; },
            [](uint64_t, const ByteRange&) { return std::string("short"); }, {}, sha256_plan());
        for (uint64_t i = 0; i < ranges; ++i) hasher.add({0, 1 << 20});
        throw std::runtime_error("the caller failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the caller failed");
    }
    EXPECT_LT(hashed.load(), ranges / 2);
}

// Ranges of 8 KiB over `data`, enough work for several threads.
std::vector<ByteRange> small_ranges(size_t bytes, size_t count) {
    std::vector<ByteRange> ranges;
    for (size_t i = 0; i < count; ++i) ranges.push_back({(i * 8192) % (bytes - 8192), 8192});
    return ranges;
}

// A sink that throws is never called again, for that range or any other,
// while the other workers keep finishing ranges behind it: the failure is
// recorded before the lock is given up. Run many times, on both routes.
TEST(RangeHasher, ASinkThatThrowsIsNeverCalledAgain) {
    const std::vector<uint8_t> data = random_bytes(1 << 20, 6);
    const TempFile file(data);
    const InputFile input = InputFile::open(file.path());
    const std::vector<ByteRange> ranges = small_ranges(data.size(), 600);
    for (const unsigned int workers : {1u, 2u, 4u})
        for (int run = 0; run < 30; ++run) {
            const uint64_t throwing = 5 + run % 7;
            std::map<uint64_t, int> calls;
            try {
                RangeHasher hasher(
                    input, workers, ranges.size(),
                    [&](uint64_t index, const ByteRange&, const uint8_t*) {
                        ++calls[index];
                        if (index == throwing) {
                            // Let the other workers pile up finished ranges behind this one.
                            if (workers > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                            throw std::runtime_error("sink failed");
                        }
                    },
                    [](uint64_t, const ByteRange&) { return std::string("short"); }, {}, sha256_plan());
                for (const ByteRange& r : ranges) hasher.add(r);
                hasher.finish();
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "sink failed");
            }
            ASSERT_EQ(calls.size(), throwing + 1) << workers << " workers, run " << run;
            for (const auto& [index, count] : calls) ASSERT_EQ(count, 1) << "range " << index;
        }
}

// One worker hashes on the calling thread and starts none; more share the
// work with threads, all of them gone once the hasher is.
TEST(RangeHasher, OneWorkerHashesOnTheCallingThread) {
    const std::vector<uint8_t> data = random_bytes(1 << 20, 7);
    const TempFile file(data);
    const InputFile input = InputFile::open(file.path());
    const std::vector<ByteRange> ranges = small_ranges(data.size(), 100);
    const size_t threads_before = thread_count_before();
    for (const unsigned int workers : {1u, 2u}) {
        std::vector<std::thread::id> sinks;
        RangeHasher hasher(
            input, workers, ranges.size(),
            [&](uint64_t index, const ByteRange& r, const uint8_t digest[32]) {
                sinks.push_back(std::this_thread::get_id());
                EXPECT_EQ(SHA256::toString(digest), SHA256::hash_bytes(data.data() + r.offset, r.length)) << index;
            },
            [](uint64_t, const ByteRange&) { return std::string("short"); }, {}, sha256_plan());
        for (const ByteRange& r : ranges) hasher.add(r);
        hasher.finish();
        ASSERT_EQ(sinks.size(), ranges.size());
        if (workers == 1) {
            EXPECT_EQ(hasher.threads(), 0u);
            for (const std::thread::id sink : sinks) EXPECT_EQ(sink, std::this_thread::get_id());
        }
    }
    EXPECT_LE(thread_count_settled(threads_before), threads_before);
}

// A thread of the caller's that helps (one a caller started for other work)
// takes ranges beside the calling thread; the digests still come out whole
// and in order, and finish() waits for the helper's.
TEST(RangeHasher, AHelpingThreadSharesTheWork) {
    const std::vector<uint8_t> data = random_bytes(4 << 20, 13);
    std::vector<ByteRange> ranges = small_ranges(data.size(), 200);
    ranges.push_back({0, data.size()});
    for (int run = 0; run < 20; ++run) {
        std::vector<std::string> digests;
        RangeHasher hasher(
            data.data(), 1, ranges.size(),
            [&](uint64_t index, const ByteRange&, const uint8_t digest[32]) {
                ASSERT_EQ(index, digests.size());
                digests.push_back(SHA256::toString(digest));
            },
            [](uint64_t, const ByteRange&) { return std::string("short"); }, {}, sha256_plan());
        for (const ByteRange& r : ranges) hasher.add(r);
        std::thread helper([&hasher] { hasher.help(); });
        hasher.finish();
        ASSERT_EQ(digests.size(), ranges.size()) << "run " << run;
        for (size_t i = 0; i < ranges.size(); i += 7)
            ASSERT_EQ(digests[i], SHA256::hash_bytes(data.data() + ranges[i].offset, ranges[i].length)) << i;
        helper.join();
    }
}

// Work is measured in time by the plan's nominal rates: a worker gets 1 MiB
// through SHA extensions, and as much time's worth through slower kernels
// (here two ranges of an AVX2-only plan, which run at the single-message rate).
TEST(RangeHasher, UsefulWorkersByThePlansRates) {
    const Sha256MultiKernel x8{"x8", 8, nullptr, true, 1413};
    const Sha256Plan sha{nullptr, 1560e6, x8, 3260e6, {}};
    const Sha256Plan avx2{nullptr, 447e6, x8, 1413e6, {}};
    constexpr uint64_t MiB = 1 << 20;
    EXPECT_EQ(RangeHasher::useful_workers(2, MiB, sha), 1u);
    EXPECT_EQ(RangeHasher::useful_workers(2, 2 * MiB, sha), 2u);
    EXPECT_EQ(RangeHasher::useful_workers(100, 8 * MiB, sha), 8u);
    EXPECT_EQ(RangeHasher::useful_workers(2, MiB, avx2), 2u);
    EXPECT_EQ(RangeHasher::useful_workers(1, 64 * MiB, avx2), 1u);
    EXPECT_EQ(RangeHasher::useful_workers(100, 300 * 1024, avx2), 1u);
    EXPECT_EQ(RangeHasher::useful_workers(100, 8 * MiB, avx2), 8u);
}

// Where the system refuses threads (here a process limit, in a child that is
// not root, so the limit holds), the ones that start do the work, and with
// none the calling thread does it: same digests, and the hasher returns.
TEST(RangeHasher, RefusedThreadsLeaveTheWorkToTheOthers) {
    if (under_thread_sanitizer) GTEST_SKIP() << "ThreadSanitizer's own thread counts against the thread limit";
    const std::vector<uint8_t> data = random_bytes(4 << 20, 8);
    const TempFile file(data);
    ASSERT_EQ(::chmod(file.path().c_str(), 0644), 0);
    std::vector<ByteRange> ranges = small_ranges(data.size(), 300);
    ranges.push_back({0, data.size()});
    std::vector<std::string> expected;
    for (const ByteRange& r : ranges) expected.push_back(SHA256::hash_bytes(data.data() + r.offset, r.length));
    for (const rlim_t limit : {1, 2})
        for (int run = 0; run < 10; ++run) {
            const int exit_code = exit_code_under_thread_limit(limit, [&] {
                const InputFile input = InputFile::open(file.path());
                size_t matched = 0;
                unsigned int threads = 99;
                {
                    RangeHasher hasher(
                        input, 4, ranges.size(),
                        [&](uint64_t index, const ByteRange&, const uint8_t digest[32]) {
                            matched += SHA256::toString(digest) == expected[index];
                        },
                        [](uint64_t, const ByteRange&) { return std::string("short"); }, {}, sha256_plan());
                    for (const ByteRange& r : ranges) hasher.add(r);
                    hasher.finish();
                    threads = hasher.threads();
                }
                return matched == ranges.size() && threads <= limit - 1 ? 0 : 1;
            });
            ASSERT_EQ(exit_code, 0) << "limit " << limit << ", run " << run;
        }
}

// A poll hook that throws stops the call on either route: its own exception
// leaves, unchanged, and no thread is left behind. The file is sparse and
// large, so the call would otherwise run for seconds.
TEST(RangeHasher, AThrowingPollHookStopsTheCall) {
    struct Stop {
        int polls;
    };
    const std::string path = testing::TempDir() + "vornak_poll_" + std::to_string(::getpid());
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, uint64_t(8) << 30);
    const InputFile input = InputFile::open(path);
    const size_t threads_before = thread_count_before();
    for (const unsigned int workers : {1u, 2u}) {
        int polls = 0;
        const PollHook hook = [&polls] {
            if (++polls == 3) throw Stop{polls};
        };
        const auto start = std::chrono::steady_clock::now();
        try {
            RangeHasher hasher(
                input, workers, 64, [](uint64_t, const ByteRange&, const uint8_t*) {},
                [](uint64_t, const ByteRange&) { return std::string("short"); }, hook, sha256_plan());
            for (uint64_t i = 0; i < 64; ++i) hasher.add({i << 27, uint64_t(1) << 27});
            hasher.finish();
            ADD_FAILURE() << "no stop";
        } catch (const Stop& stop) {
            EXPECT_EQ(stop.polls, 3);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << workers << " workers";
        EXPECT_LE(thread_count_settled(threads_before), threads_before);
    }
    std::remove(path.c_str());
}

// A caller that adds far more ranges than the window holds waits for room
// again and again, each time briefly: the hook still runs every poll
// interval, and when it throws, the call stops long before its end.
TEST(RangeHasher, AThrowingPollHookStopsACallWhoseWindowKeepsFilling) {
    struct Stop {};
    const TempFile file(random_bytes(1 << 20, 9));
    const InputFile input = InputFile::open(file.path());
    const uint64_t ranges = 40 * RangeHasher::window_size;  // 80 GiB of hashing
    std::atomic<uint64_t> hashed{0};
    int polls = 0;
    try {
        RangeHasher hasher(
            input, 2, ranges, [&hashed](uint64_t, const ByteRange&, const uint8_t*) { ++hashed; },
            [](uint64_t, const ByteRange&) { return std::string("short"); },
            [&polls] {
                if (++polls == 3) throw Stop{};
            },
            sha256_plan());
        for (uint64_t i = 0; i < ranges; ++i) hasher.add({0, 1 << 18});
        hasher.finish();
        ADD_FAILURE() << "no stop";
    } catch (const Stop&) {
    }
    EXPECT_EQ(polls, 3);
    EXPECT_LT(hashed.load(), ranges / 4);
}

INSTANTIATE_TEST_SUITE_P(Sha256, RangeHasherEachKernel, testing::ValuesIn(sha256_multi_kernels()),
                         [](const testing::TestParamInfo<Sha256MultiKernel>& info) { return info.param.name; });

}  // namespace

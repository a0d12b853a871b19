#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "chunking/chunk_prefix_hasher.hpp"
#include "sha256/sha256.hpp"
#include "test_rounds.hpp"

using namespace vornak;

namespace {

// A file's chunks as a search would find them: each at least min_chunk long,
// the last one too unless it is the whole file.
std::vector<uint64_t> random_chunk_ends(std::mt19937_64& rng, uint64_t size, uint64_t min_chunk) {
    std::vector<uint64_t> ends;
    uint64_t start = 0;
    while (size - start >= 2 * min_chunk) {
        const uint64_t end = start + min_chunk + rng() % std::min<uint64_t>(size - start - 2 * min_chunk + 1, 5 * min_chunk);
        ends.push_back(end);
        start = end;
    }
    ends.push_back(size);
    return ends;
}

// A thread not yet run when finish() is called is withdrawn: these
// tests give it time to begin first.
void give_the_thread_a_cpu() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace

// The hasher hears what a reader and a search would tell it, in one of the
// orders they may: bytes arriving in pieces, the chunk in progress shown to
// reach further, chunk ends. When the last end is known it keeps the chunks
// it has taken (at least the one in hand); each digest is the SHA-256 of its
// chunk, threaded or on the caller's thread.
TEST(ChunkPrefixHasher, DigestsAreThoseOfTheChunksItKept) {
    std::mt19937_64 rng(1234);
    for (const bool own_thread : {false, true}) {
        for (int trial = 0; trial < vornak_test::rounds(60); ++trial) {
            const uint64_t size = trial == 0 ? 0 : rng() % (trial % 3 == 0 ? 3 << 20 : 5000);
            const uint64_t min_chunk = 1 + rng() % (trial % 3 == 0 ? 300000 : 700);
            std::vector<uint8_t> data(size);
            std::generate(data.begin(), data.end(), [&rng] { return static_cast<uint8_t>(rng() >> 56); });
            const std::vector<uint64_t> ends = random_chunk_ends(rng, size, min_chunk);
            SCOPED_TRACE(std::to_string(own_thread) + " size " + std::to_string(size) + " min " +
                         std::to_string(min_chunk));

            ChunkPrefixHasher hasher(data.data(), min_chunk, own_thread);
            // What the search tells lies in the chunk in progress, among the bytes read.
            uint64_t held = 0;
            size_t next_end = 0;
            while (next_end < ends.size()) {
                switch (rng() % 4) {
                    case 0:
                        held = std::min(size, held + 1 + rng() % 200000);
                        hasher.held(held);
                        break;
                    case 1: {
                        // Within the chunk in progress, and read.
                        const uint64_t start = next_end == 0 ? 0 : ends[next_end - 1];
                        const uint64_t limit = std::min(ends[next_end] - 1, held);
                        if (limit > start) hasher.clear_to(start + rng() % (limit - start + 1));
                        break;
                    }
                    default:
                        hasher.cut(ends[next_end++]);
                }
                if (!hasher.threaded() && rng() % 2) hasher.hash_known();
            }
            hasher.held(size);
            const size_t kept = hasher.stop_taking();
            ASSERT_GE(kept, 1u);
            ASSERT_LE(kept, ends.size());
            const std::vector<Sha256Digest> digests = hasher.finish({});
            ASSERT_EQ(digests.size(), kept);
            for (size_t i = 0; i < kept; ++i) {
                const uint64_t start = i == 0 ? 0 : ends[i - 1];
                EXPECT_EQ(SHA256::toString(digests[i].data()),
                          SHA256::hash_bytes(data.data() + start, static_cast<size_t>(ends[i] - start)))
                    << "chunk " << i;
            }
            if (!hasher.threaded()) {
                EXPECT_EQ(kept, 1u);  // the lanes hash the others better
            }
        }
    }
}

// A call that fails part way (a truncated file, an interrupt) drops the
// hasher with its thread waiting for news, or busy on a chunk: it stops and
// is joined, without hanging.
TEST(ChunkPrefixHasher, DroppedPartWayStopsItsThread) {
    const std::vector<uint8_t> data(8 << 20, 7);
    for (int told = 0; told < 3; ++told) {
        ChunkPrefixHasher hasher(data.data(), 1000, true);
        if (told >= 1) hasher.held(data.size());
        if (told >= 2) hasher.cut(data.size());
    }
}

// A poll hook that throws while the caller waits leaves finish().
TEST(ChunkPrefixHasher, ThrowingPollLeavesTheWait) {
    const std::vector<uint8_t> data(1 << 20, 1);
    ChunkPrefixHasher hasher(data.data(), 1000, true);
    if (!hasher.threaded()) GTEST_SKIP() << "no thread could start";
    hasher.cut(data.size());  // the bytes never arrive: the thread waits
    give_the_thread_a_cpu();
    EXPECT_EQ(hasher.stop_taking(), 1u);
    struct Stop {};
    try {
        hasher.finish([] { throw Stop{}; });
    } catch (const Stop&) {
        return;
    }
    if (!hasher.threaded()) GTEST_SKIP() << "the thread did not run in time";
    ADD_FAILURE() << "finish() returned";
}

// Told what to do once its chunks are hashed, the thread does it on its
// own thread, after them, and finish() returns only once it is done; told
// nothing, it leaves at finish().
TEST(ChunkPrefixHasher, ThenRunsOnItsThreadAfterItsChunks) {
    const std::vector<uint8_t> data(3 << 20, 9);
    for (const bool told : {false, true}) {
        ChunkPrefixHasher hasher(data.data(), 1000, true);
        if (!hasher.threaded()) GTEST_SKIP() << "no thread could start";
        hasher.held(data.size());
        hasher.cut(1 << 20);
        hasher.cut(data.size());
        give_the_thread_a_cpu();
        const size_t kept = hasher.stop_taking();
        std::thread::id ran_on;
        bool ran = false;
        if (told)
            hasher.then([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ran_on = std::this_thread::get_id();
                ran = true;
            });
        const std::vector<Sha256Digest> digests = hasher.finish({});
        ASSERT_EQ(digests.size(), kept);
        EXPECT_EQ(SHA256::toString(digests[0].data()), SHA256::hash_bytes(data.data(), 1 << 20));
        if (!hasher.threaded()) GTEST_SKIP() << "the thread did not run in time";
        EXPECT_EQ(ran, told);
        if (told) {
            EXPECT_NE(ran_on, std::this_thread::get_id());
        }
    }
}

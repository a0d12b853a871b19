// The lane search must find exactly the cut that rolling byte by byte finds,
// wherever that cut falls relative to its rounds and blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include "content_cut_search.hpp"
#include "gear_table.hpp"

using namespace vornak;

namespace {

struct Found {
    size_t index;
    uint64_t masked_h;  // after the last byte, on a miss
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& found) {
    return out << "{index " << found.index << ", h & mask " << found.masked_h << "}";
}

// The rule itself, one byte at a time.
Found roll_one_by_one(const uint8_t* bytes, size_t count, uint64_t h, uint64_t mask) {
    const std::array<uint64_t, 256>& gear = gear_table();
    for (size_t i = 0; i < count; ++i) {
        h = (h << 1) + gear[bytes[i]];
        if ((h & mask) == 0) return {i, 0};
    }
    return {count, h & mask};
}

Found search(const ContentCutSearch& searcher, const uint8_t* bytes, size_t count, uint64_t h,
             uint64_t mask) {
    const size_t index = searcher.find({bytes, count}, h);
    return {index, index < count ? 0 : h & mask};
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

}  // namespace

// Start offsets sliding over the data put each hit on every position of a
// round (first and last byte of each block, just after the bytes a lane warms
// up on), after the full rounds, or among the bytes rolled singly; stretches
// end anywhere from before the first hit to several rounds after it, or hold
// no hit at all.
TEST(ContentCutSearch, FindsTheFirstHitWhereverItFallsInARound) {
    std::mt19937_64 rng(11);
    const std::vector<uint8_t> data = random_bytes(rng, 40000);
    for (const unsigned k : {6u, 10u, 13u}) {
        const uint64_t mask = (uint64_t(1) << k) - 1;
        for (const size_t block : {size_t(64), size_t(72), size_t(100)}) {
            const ContentCutSearch searcher(mask, block);
            const size_t round = search_lanes * block;
            for (size_t start = 0; start + 3 * round < data.size(); start += 1 + rng() % 7) {
                const uint64_t h = rng();
                const size_t count = std::min(data.size() - start, size_t(rng() % (3 * round + 10)));
                ASSERT_EQ(search(searcher, data.data() + start, count, h, mask),
                          roll_one_by_one(data.data() + start, count, h, mask))
                    << "k " << k << " block " << block << " start " << start << " count " << count;
            }
        }
    }
}

// With a small mask every lane has hits in every round: the earliest one in
// file order must win, not the first one the interleaved lanes reach.
TEST(ContentCutSearch, EarliestOfHitsInSeveralLanesWins) {
    std::mt19937_64 rng(12);
    const std::vector<uint8_t> data = random_bytes(rng, 5000);
    for (const unsigned k : {0u, 1u, 2u, 3u, 5u}) {
        const uint64_t mask = (uint64_t(1) << k) - 1;
        const ContentCutSearch searcher(mask, 64);
        for (size_t start = 0; start < 2000; ++start) {
            const uint64_t h = rng();
            ASSERT_EQ(search(searcher, data.data() + start, 600, h, mask),
                      roll_one_by_one(data.data() + start, 600, h, mask))
                << "k " << k << " start " << start;
        }
    }
}

// The hash carried from one stretch into the next: searching a long miss in
// pieces gives the same result as in one go.
TEST(ContentCutSearch, CarriesTheHashAcrossStretches) {
    std::mt19937_64 rng(14);
    const std::vector<uint8_t> data = random_bytes(rng, 300000);
    const uint64_t mask = (uint64_t(1) << 20) - 1;
    const ContentCutSearch searcher(mask);
    const Found whole = roll_one_by_one(data.data(), data.size(), 0, mask);
    uint64_t h = 0;
    size_t offset = 0;
    Found pieces{data.size(), 0};
    while (offset < data.size()) {
        const size_t count = std::min(data.size() - offset, size_t(1 + rng() % 40000));
        const size_t index = searcher.find({data.data() + offset, count}, h);
        if (index < count) {
            pieces = {offset + index, 0};
            break;
        }
        offset += count;
        pieces = {data.size(), h & mask};
    }
    EXPECT_EQ(pieces, whole);
}

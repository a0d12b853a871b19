// The chunker's route, as each machine would choose it: sizes and lanes in,
// route out, with no file and no thread.

#include <gtest/gtest.h>

#include <string>

#include "chunking/chunk_route.hpp"
#include "platform/tuning.hpp"

using namespace vornak;

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr ChunkSizes defaults{512 * KiB, 2 * MiB, 8 * MiB};
constexpr ChunkSizes short_chunks{16 * KiB, 64 * KiB, 256 * KiB};
constexpr ChunkSizes middling{64 * KiB, 256 * KiB, 1 * MiB};

struct Case {
    uint64_t file_size;
    ChunkSizes sizes;
    unsigned int lanes;
    ChunkRoute route;
    uint64_t segment_size;
    bool during_search;
};

constexpr ChunkRoute in_memory = ChunkRoute::in_memory, in_place = ChunkRoute::streamed_in_place,
                     read_again = ChunkRoute::streamed_read_again;

}  // namespace

TEST(ChunkRoute, ChosenFromSizesAndLanes) {
    const uint64_t seg = tuning::in_memory_segment, short_seg = tuning::in_memory_short_chunk_segment;
    const uint64_t big = uint64_t{1} << 63;
    const Case cases[] = {
        // Nothing to search: one chunk, hashed after.
        {0, defaults, 16, in_memory, seg, false},
        {1 * MiB, defaults, 16, in_memory, seg, false},
        {100, {big, big, ~uint64_t{0}}, 16, in_memory, seg, false},
        // A search long enough to hash beside: 1 MiB of positions searched.
        {2 * MiB - 2, defaults, 16, in_memory, seg, false},
        {2 * MiB - 1, defaults, 16, in_memory, seg, true},
        {tuning::search_segment, defaults, 16, in_memory, seg, true},
        // Up to the in-memory limit while one chunk may hold half the file.
        {16 * MiB, defaults, 16, in_memory, seg, true},
        {16 * MiB + 1, defaults, 16, read_again, tuning::search_segment, false},
        {8 * MiB, short_chunks, 16, in_place, tuning::in_place_segment, false},
        // Short chunks: shorter segments, hashed beside from less searched.
        {1 * MiB, short_chunks, 2, in_memory, short_seg, true},
        {600 * KiB, short_chunks, 16, in_memory, short_seg, true},
        {500 * KiB, short_chunks, 16, in_memory, short_seg, false},
        // Whether a segment's chunks fill the lanes depends on the machine.
        {64 * MiB, middling, 2, in_place, tuning::in_place_segment, false},
        {64 * MiB, middling, 16, read_again, tuning::search_segment, false},
        {64 * MiB, defaults, 1, read_again, tuning::search_segment, false},
        {64 * MiB, short_chunks, 16, in_place, tuning::in_place_segment, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.file_size) + " bytes, min " + std::to_string(c.sizes.min_chunk) + ", " +
                     std::to_string(c.lanes) + " lanes");
        const ChunkRouteChoice choice = choose_chunk_route(c.file_size, c.sizes, c.lanes);
        EXPECT_EQ(choice.route, c.route);
        EXPECT_EQ(choice.segment_size, c.segment_size);
        EXPECT_EQ(choice.hashed_during_search, c.during_search);
    }
}

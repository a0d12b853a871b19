#pragma once
// How chunk_and_hash_file goes about a file: one choice, from the file's
// size, the chunk sizes and the widest hashing kernel's lane count alone, so
// that a test can ask for any machine's. (How many threads then run is the
// worker count's choice, from the CPUs.) Every size test here holds
// for any 0 < min_chunk <= avg_chunk <= max_chunk < 2^64: none can wrap.

#include <cstdint>

#include "chunking/cut_points.hpp"

namespace vornak {

enum class ChunkRoute {
    // Read whole into memory as the calling thread searches it, and the
    // chunks hashed from those bytes: a file of one search segment, or one
    // that a single chunk may hold most of.
    in_memory,
    // Searched in segments by workers, and each chunk hashed from the bytes
    // the search read: chunks short enough that a segment holds, on average,
    // one for every lane of the widest kernel.
    streamed_in_place,
    // Searched in segments by workers, and each chunk read again, from the
    // same open file, by the range hasher.
    streamed_read_again,
};

struct ChunkRouteChoice {
    ChunkRoute route = ChunkRoute::in_memory;
    // The search's segments: the last is shorter, or the one of a short file.
    uint64_t segment_size = 0;
    // In memory: whether the chunks are hashed as the search finds them (on
    // a thread of their own where a second CPU is usable), rather than after
    // it: a short search would wait for that thread longer than the overlap
    // saves.
    bool hashed_during_search = false;
};

ChunkRouteChoice choose_chunk_route(uint64_t file_size, const ChunkSizes& sizes, unsigned int widest_lanes);

// Whether chunks this size are hashed from the bytes a search segment of
// `segment_size` holds rather than read again: a segment holds, on
// average, a chunk for every lane of the widest kernel.
bool chunks_fill_lanes(const ChunkSizes& sizes, uint64_t segment_size, unsigned int widest_lanes);

// The search over a file read whole into memory, in segments of
// `segment_size`: only the bytes where a cut may lie are searched (none lies
// within min_chunk of either end); the rest is marked skipped.
SearchPlan in_memory_search_plan(uint64_t file_size, const ChunkSizes& sizes, uint64_t segment_size);

}  // namespace vornak

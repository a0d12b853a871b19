#pragma once
// How chunk_and_hash_file goes about a file, from its size, the chunk sizes
// and the widest hashing kernel's lane count alone, so that a test can ask
// for any machine's choice. Every size test here holds for any
// 0 < min_chunk <= avg_chunk <= max_chunk < 2^64: none of them can wrap.

#include <cstdint>

#include "chunking/cut_points.hpp"
#include "platform/tuning.hpp"

namespace vornak {

// Whether the file is read whole into memory and searched on the calling
// thread: when it is a single search segment, or when one chunk may hold
// most of it.
bool reads_whole_file(uint64_t file_size, const ChunkSizes& sizes);

// Whether chunks this size are hashed from the bytes the search holds (in
// place) rather than read again: when a search segment holds, on average, a
// chunk for every lane of the widest kernel.
bool hashes_in_place(const ChunkSizes& sizes, unsigned int widest_lanes);

// The search over a file read whole into memory: only the bytes where a cut
// may lie are searched (none lies within min_chunk of either end); the rest
// is marked skipped.
SearchPlan in_memory_search_plan(uint64_t file_size, const ChunkSizes& sizes, unsigned int widest_lanes);

}  // namespace vornak

#pragma once
// Where content-defined chunks end. A gear rolling hash runs over the bytes;
// a chunk may end where the hash's low bits are all zero once it is at least
// min_chunk long, must end at max_chunk, and no cut may leave a tail shorter
// than min_chunk. The rules are exact: stored chunk hashes depend on them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vornak {

// Valid when 0 < min_chunk <= avg_chunk <= max_chunk; the scans assume that.
struct ChunkSizes {
    uint64_t min_chunk = 0;
    uint64_t avg_chunk = 0;
    uint64_t max_chunk = 0;
};

// Reads up to `count` bytes at `offset` into `buffer` and returns how many
// arrived. Fewer than `count` means the data ends there (end of file or a read
// error); the scans read nothing after that.
using ReadAt = std::function<size_t(uint64_t offset, uint8_t* buffer, size_t count)>;

// The bits of the hash that must be zero at a content cut:
// 2^floor(log2(avg_chunk)) - 1, so every avg_chunk in [2^k, 2^(k+1)) acts alike.
// avg_chunk must not be 0.
uint64_t cut_mask(uint64_t avg_chunk);

// Calls on_cut(offset) for every accepted cut, in increasing order (0 is not a
// cut). `file_size` is the size queried before the scan: the tail rule uses it
// whatever the data turns out to hold. Where the data ends early, the scan
// ends with the cuts found so far.
void scan_cut_points(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes,
                     const std::function<void(uint64_t)>& on_cut);

// The start offsets of all chunks, beginning with 0.
std::vector<uint64_t> find_cut_points(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes);

}  // namespace vornak

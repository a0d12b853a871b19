#pragma once
// Content-defined chunking with a gear rolling hash, and the SHA-256 of every
// chunk.

#include <cstdint>
#include <string>
#include <vector>

#include "file_access.hpp"

namespace vornak {

struct ChunkResult {
    std::string hash;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// The chunks of the file in file order.
std::vector<ChunkResult> chunk_and_hash_file(const std::string& path, uint64_t min_chunk,
                                             uint64_t avg_chunk, uint64_t max_chunk,
                                             const FileAccess& files = os_file_access());

}  // namespace vornak

#pragma once
// Content-defined chunking with a gear rolling hash, and the SHA-256 of every
// chunk.

#include <cstdint>
#include <string>
#include <vector>

#include "hashing/cpu_facts.hpp"
#include "platform/call_poll.hpp"
#include "platform/file_access.hpp"

namespace vornak {

struct ChunkResult {
    std::string hash;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// The chunks of the file in file order. Data that ends before the size
// queried at the start fails the call with "Truncated read in chunk at offset "
// and the start of the chunk in progress there. `poll` runs on the calling
// thread at least every poll_interval; what it throws ends the call. `cpu`
// is the machine the route and the workers are chosen for.
std::vector<ChunkResult> chunk_and_hash_file(const std::string& path, uint64_t min_chunk,
                                             uint64_t avg_chunk, uint64_t max_chunk,
                                             const FileAccess& files = os_file_access(),
                                             const PollHook& poll = {}, const CpuFacts& cpu = CpuFacts::here());

}  // namespace vornak

#pragma once
// A fast parallel digest of a large file: SHA-256 over the hex digests of its
// fixed-size leaves. Not the canonical identifier (that is hash_file_sequential).

#include <string>

#include "hashing/cpu_facts.hpp"
#include "platform/call_poll.hpp"
#include "platform/file_access.hpp"

namespace vornak {

// `poll` runs on the calling thread while the leaves are hashed (see call_poll.hpp).
std::string hash_file_parallel(const std::string& path, unsigned int chunk_size, int num_threads,
                               const FileAccess& files = os_file_access(), const PollHook& poll = {},
                               const CpuFacts& cpu = CpuFacts::here());

}  // namespace vornak

#pragma once
// Per-tensor hashing of safetensors files: the validated layer table, and the
// SHA-256 of every table entry's byte range.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hashing/cpu_facts.hpp"
#include "platform/call_poll.hpp"
#include "platform/file_access.hpp"
#include "safetensors/safetensors_header.hpp"

namespace vornak {

struct LayerResult {
    std::string name;
    std::string hash;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// The header entry "__header__" followed by every tensor, sorted by offset;
// tensors that share an offset in name order. `poll` runs on the calling
// thread while the tensors are hashed (see call_poll.hpp).
std::vector<LayerResult> split_and_hash_safetensors(const std::string& path,
                                                    const FileAccess& files = os_file_access(),
                                                    const PollHook& poll = {},
                                                    const CpuFacts& cpu = CpuFacts::here());

// The same with `workers` threads at most instead of as many as the work and
// the CPUs allow; one hashes on the calling thread.
std::vector<LayerResult> split_and_hash_safetensors_with(const std::string& path, std::optional<unsigned int> workers,
                                                         const FileAccess& files, const PollHook& poll,
                                                         const CpuFacts& cpu = CpuFacts::here());

}  // namespace vornak

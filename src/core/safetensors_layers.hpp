#pragma once
// Per-tensor hashing of safetensors files: the validated layer table, and the
// SHA-256 of every table entry's byte range.

#include <cstdint>
#include <string>
#include <vector>

#include "file_access.hpp"
#include "safetensors_header.hpp"

namespace vornak {

struct LayerResult {
    std::string name;
    std::string hash;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// The header entry "__header__" followed by every tensor, sorted by offset.
std::vector<LayerResult> split_and_hash_safetensors(const std::string& path,
                                                    const FileAccess& files = os_file_access());

}  // namespace vornak

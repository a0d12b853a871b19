#pragma once
// The first phase of safetensors layer hashing: reading and checking the
// length-prefixed JSON header, and turning it into the sorted table of byte
// ranges to hash. Every check runs here, before any hashing starts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_access.hpp"

namespace vornak {

// One range of the layer table: the header entry "__header__" or a tensor.
struct LayerSpec {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Longer headers are refused before their buffer is allocated: a crafted
// length prefix must not make us allocate (and read) gigabytes.
inline constexpr uint64_t max_safetensors_header_size = 100'000'000;

// Deeper nesting is refused before parsing: real headers nest three levels
// deep, and the format's reference reader stops at 128 too.
inline constexpr size_t max_safetensors_header_depth = 128;

// The layer table of a header whose JSON text is `header_json` (so N is its
// length) in a file of `file_size` bytes: "__header__" covering the first
// 8 + N bytes, then one entry per well-formed tensor, sorted by offset;
// entries that share an offset stay in the header's item order.
// Needs no file, so it can be driven directly with arbitrary bytes.
// Requires 8 + N <= file_size (std::invalid_argument otherwise).
std::vector<LayerSpec> build_layer_table(std::string_view header_json, uint64_t file_size,
                                         const std::string& path);

// "File too small to be a safetensors file: " + path when `file_size` cannot
// even hold the length prefix.
void require_length_prefix(uint64_t file_size, const std::string& path);

// Reads and checks the header of `file`, opened from `path` and `file_size`
// bytes long, and builds its layer table.
std::vector<LayerSpec> read_layer_table(const InputFile& file, uint64_t file_size, const std::string& path);

}  // namespace vornak

#pragma once
// SHA-256 of one byte range of an open file, read in pieces through a buffer
// no larger than the range. Shared by the chunk and layer hashing tasks.

#include <cstdint>
#include <optional>
#include <string>

#include "file_access.hpp"

namespace vornak {

// Hex digest of [offset, offset + length), or nothing when a read delivers no
// bytes before the range is complete (the file is shorter than it was when
// the range was decided). Short non-empty reads are simply continued.
std::optional<std::string> hash_file_range(InputFile& file, uint64_t offset, uint64_t length);

}  // namespace vornak

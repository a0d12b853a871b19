#pragma once
// The canonical content identifier: SHA-256 of a whole file, and of a byte
// string held in memory.

#include <string>

#include "file_access.hpp"

namespace vornak {

// Hex SHA-256 of the file's whole content, read front to back.
std::string hash_file_sequential(const std::string& path, const FileAccess& files = os_file_access());

// The same for a file already open, which must be a regular file.
std::string hash_open_file(const InputFile& file);

// Hex SHA-256 of exactly these bytes.
std::string hash_bytes(const std::string& data);

}  // namespace vornak

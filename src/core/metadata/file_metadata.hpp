#pragma once
// Cheap change detection: a file's existence, size and modification time, and
// their comparison with stored values. No content is read, and each call makes
// a single status query, so size and time come from one state of the file.

#include <cstdint>
#include <string>

namespace vornak {

struct FileMetadata {
    bool exists = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
};

FileMetadata get_file_metadata(const std::string& path);

bool compare_metadata(const std::string& path, uint64_t expected_size, int64_t expected_mtime_ns);

}  // namespace vornak

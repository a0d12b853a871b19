#include "file_metadata.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "file_access.hpp"

namespace vornak {

namespace {

namespace fs = std::filesystem;

// Seconds from the Unix epoch to 2174-01-01, the epoch of the file clock whose
// nanosecond count callers store and pass back.
constexpr int64_t file_clock_epoch_s = 6437664000;
constexpr int64_t ns_per_s = 1000000000;

// Modification time in file-clock nanoseconds, from a stat call of its own.
// A time the signed 64-bit count cannot hold (before ~1882, after ~2466) is an
// error rather than a wrapped value that could compare equal to a stored one.
int64_t modification_time_ns(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot get file time", fs::path(path),
                                   std::error_code(errno, std::generic_category()));
    int64_t seconds = 0;
    int64_t ns = 0;
    if (__builtin_sub_overflow(static_cast<int64_t>(st.st_mtim.tv_sec), file_clock_epoch_s, &seconds) ||
        __builtin_mul_overflow(seconds, ns_per_s, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(st.st_mtim.tv_nsec), &ns))
        throw fs::filesystem_error("cannot get file time", fs::path(path),
                                   std::make_error_code(std::errc::value_too_large));
    return ns;
}

}  // namespace

FileMetadata get_file_metadata(const std::string& path) {
    if (!path_exists(path)) return FileMetadata{};
    FileMetadata m;
    m.exists = true;
    m.size = regular_file_size(path);
    m.mtime_ns = modification_time_ns(path);
    return m;
}

bool compare_metadata(const std::string& path, uint64_t expected_size, int64_t expected_mtime_ns) {
    if (!path_exists(path)) return false;
    if (regular_file_size(path) != expected_size) return false;
    return modification_time_ns(path) == expected_mtime_ns;
}

}  // namespace vornak

#include "metadata/file_metadata.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/file_access.hpp"

namespace vornak {

namespace {

// Seconds from the Unix epoch to 2174-01-01, the epoch of the file clock whose
// nanosecond count callers store and pass back.
constexpr int64_t file_clock_epoch_s = 6437664000;
constexpr int64_t ns_per_s = 1000000000;

// Modification time in file-clock nanoseconds. Computed in 128 bits, so every
// time the signed 64-bit count can hold is accepted, its extremes included; a
// time outside it (before ~1882, after ~2466) is an error rather than a wrapped
// value that could compare equal to a stored one.
int64_t modification_time_ns(const struct stat& st, const std::string& path) {
    const __int128 ns = (static_cast<__int128>(st.st_mtim.tv_sec) - file_clock_epoch_s) * ns_per_s +
                        st.st_mtim.tv_nsec;
    if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max())
        throw FilesystemError("cannot get file time", path, EOVERFLOW);
    return static_cast<int64_t>(ns);
}

}  // namespace

FileMetadata get_file_metadata(const std::string& path) {
    const std::optional<struct stat> st = regular_file_status(path);
    if (!st) return FileMetadata{};
    return FileMetadata{true, static_cast<uint64_t>(st->st_size), modification_time_ns(*st, path)};
}

bool compare_metadata(const std::string& path, uint64_t expected_size, int64_t expected_mtime_ns) {
    const std::optional<struct stat> st = regular_file_status(path);
    // The time is converted only when the size matches: a file of another size
    // with an out-of-range time is simply "changed".
    return st && static_cast<uint64_t>(st->st_size) == expected_size &&
           modification_time_ns(*st, path) == expected_mtime_ns;
}

}  // namespace vornak

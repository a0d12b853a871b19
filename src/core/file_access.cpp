/*
 * Checks paths and reads files at given offsets through POSIX descriptors. An InputFile owns one
 * descriptor from open to destruction, and -1 marks a moved-from object that has nothing to close.
 * Its size and type queries use fstat, so they describe the file that was opened even if the path
 * has since been replaced. read_at and read_available share one pread loop and differ only in how
 * they treat an error.
 */
#include "file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vornak {

namespace fs = std::filesystem;

// System calls take C strings, which end at the first zero byte: "a\0b" would silently name "a".
void refuse_embedded_zero(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

bool path_exists(const std::string& path) {
    refuse_embedded_zero(path);
    // Follows symbolic links, so a dangling link counts as missing.
    const fs::file_status st = fs::status(fs::path(path));
    return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

void require_existing(const std::string& path) {
    if (!path_exists(path)) throw std::runtime_error("File not found: " + path);
}

uint64_t regular_file_size(const std::string& path) {
    return static_cast<uint64_t>(fs::file_size(fs::path(path)));
}

InputFile InputFile::open(const std::string& path) {
    int fd;
    do {
        // O_NONBLOCK lets a FIFO without a writer open at once instead of hanging, so the caller
        // can then test its type.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error("Cannot open file: " + path);
    return InputFile(fd, path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// pread leaves the descriptor's file position alone, so reads at different offsets do not disturb
// each other. A short result with `failed` false means end of file; after an error, the bytes
// already read still count.
size_t InputFile::read_bytes(uint64_t offset, uint8_t* buffer, size_t count, bool& failed) const {
    failed = false;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            failed = true;
            break;
        }
    }
    return done;
}

size_t InputFile::read_at(uint64_t offset, uint8_t* buffer, size_t count) const {
    bool failed;
    const size_t done = read_bytes(offset, buffer, count, failed);
    if (failed) throw std::runtime_error("Failed to read file: " + path_);
    return done;
}

// Drops the error flag, so a read error looks like an early end of file.
size_t InputFile::read_available(uint64_t offset, uint8_t* buffer, size_t count) const {
    bool failed;
    return read_bytes(offset, buffer, count, failed);
}

uint64_t InputFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        throw fs::filesystem_error("cannot get file size", fs::path(path_), std::error_code(errno, std::generic_category()));
    if (S_ISDIR(st.st_mode))
        throw fs::filesystem_error("cannot get file size", fs::path(path_), std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode))
        throw fs::filesystem_error("cannot get file size", fs::path(path_), std::make_error_code(std::errc::not_supported));
    return static_cast<uint64_t>(st.st_size);
}

bool InputFile::is_regular_file() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

void InputFile::advise_sequential() const {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileAccess os_file_access() {
    return FileAccess{InputFile::open, [](const InputFile& file) { return file.size(); }};
}

}  // namespace vornak

#include "platform/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/tuning.hpp"

namespace vornak {

namespace {

// strerror_r comes in two kinds: the GNU one returns the text, the POSIX one
// fills the buffer and returns 0 on success.
[[maybe_unused]] const char* error_text(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* error_text(int returned, const char* buffer) {
    return returned == 0 ? buffer : "Unknown error";
}

std::string system_message(int error_number) {
    char buffer[256];
    return error_text(::strerror_r(error_number, buffer, sizeof buffer), buffer);
}

std::string filesystem_error_text(const char* operation, const std::string& path, int error_number) {
    std::string text = "filesystem error: ";
    text += operation;
    text += ": ";
    text += system_message(error_number);
    text += " [" + path + "]";
    return text;
}

// The size query's answer for what stat() found, when it is no regular file.
void refuse_non_regular(const struct stat& st, const std::string& path) {
    if (S_ISDIR(st.st_mode)) throw FilesystemError("cannot get file size", path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw FilesystemError("cannot get file size", path, ENOTSUP);
}

bool means_nothing_there(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

// preadv2 with RWF_NOWAIT (Linux 4.14), called directly: the C libraries of
// old systems the wheels run on have no wrapper for it.
#ifndef RWF_NOWAIT
#define RWF_NOWAIT 0x00000008
#endif
#if !defined(SYS_preadv2) && defined(__x86_64__)
#define SYS_preadv2 327
#elif !defined(SYS_preadv2) && defined(__aarch64__)
#define SYS_preadv2 286
#endif

// Reads shorter than tuning::asks_cache_from are not asked of the page cache
// first: the question costs a little more than a plain read (a few percent
// of a call on a file of a few KiB), and the readers that tell the kernel
// ahead of them (ReadWindow) read longer pieces.

// Reads what the page cache holds of `count` bytes at `offset`, from the
// first on, without waiting for the disk: their number, or -1 where it holds
// not even the first or the kernel cannot be asked.
ssize_t read_cached(int fd, uint8_t* buffer, size_t count, uint64_t offset) {
#ifdef SYS_preadv2
    iovec piece{buffer, count};
    return ::syscall(SYS_preadv2, fd, &piece, 1, static_cast<long>(offset), 0L, RWF_NOWAIT);
#else
    return -1;
#endif
}

}  // namespace

FilesystemError::FilesystemError(const char* operation, const std::string& path, int error_number)
    : std::filesystem::filesystem_error(operation, std::filesystem::path(path),
                                        std::error_code(error_number, std::generic_category())),
      text_(filesystem_error_text(operation, path, error_number)) {}

void refuse_embedded_zero(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

bool path_exists(const std::string& path) {
    refuse_embedded_zero(path);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (means_nothing_there(err)) return false;
    if (err == EOVERFLOW) return true;
    throw FilesystemError("status", path, err);
}

void require_existing(const std::string& path) {
    if (!path_exists(path)) throw std::runtime_error("File not found: " + path);
}

uint64_t regular_file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw FilesystemError("cannot get file size", path, errno);
    refuse_non_regular(st, path);
    return static_cast<uint64_t>(st.st_size);
}

OpenedFile open_regular_file(const std::string& path, const FileAccess& files) {
    regular_file_size(path);
    InputFile file = files.open(path);
    const uint64_t size = files.size(file);
    return {std::move(file), size};
}

std::optional<struct stat> regular_file_status(const std::string& path) {
    refuse_embedded_zero(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (means_nothing_there(err)) return std::nullopt;
        throw FilesystemError(err == EOVERFLOW ? "cannot get file size" : "status", path, err);
    }
    refuse_non_regular(st, path);
    return st;
}

InputFile InputFile::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error("Cannot open file: " + path);
    return InputFile(fd, path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      uncached_(other.uncached_.load(std::memory_order_relaxed)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        uncached_.store(other.uncached_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

size_t InputFile::read_bytes(uint64_t offset, uint8_t* buffer, size_t count, bool& failed) const {
    failed = false;
    size_t done = 0;
    // Until a read finds bytes the page cache does not hold, each long one
    // first asks for them without waiting for the disk: about as cheap as
    // the read itself, and what tells a file read from memory (which needs
    // no ReadWindow) from one read from the disk.
    const bool asked_cache = count >= tuning::asks_cache_from && !uncached();
    if (asked_cache) {
        const ssize_t n = read_cached(fd_, buffer, count, offset);
        // All of them, or none because the file ends there (bytes not cached
        // are refused, not read as none): nothing more to ask.
        if (n == static_cast<ssize_t>(count) || n == 0) return static_cast<size_t>(n);
        if (n > 0) done = static_cast<size_t>(n);
        if (n < 0) uncached_.store(true, std::memory_order_relaxed);
    }
    const size_t cached = done;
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
    // Bytes past those the cache gave (not the end of the file) came from the disk.
    if (asked_cache && done > cached) uncached_.store(true, std::memory_order_relaxed);
    return done;
}

size_t InputFile::read_at(uint64_t offset, uint8_t* buffer, size_t count) const {
    bool failed;
    const size_t done = read_bytes(offset, buffer, count, failed);
    if (failed) throw std::runtime_error("Failed to read file: " + path_);
    return done;
}

size_t InputFile::read_available(uint64_t offset, uint8_t* buffer, size_t count) const {
    bool failed;
    return read_bytes(offset, buffer, count, failed);
}

uint64_t InputFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw FilesystemError("cannot get file size", path_, errno);
    refuse_non_regular(st, path_);
    return static_cast<uint64_t>(st.st_size);
}

bool InputFile::is_regular_file() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

void InputFile::advise_sequential() const {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void InputFile::advise_will_need(uint64_t offset, uint64_t length) const {
    ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

ByteRange ReadWindow::due(uint64_t told, uint64_t offset, uint64_t end, uint64_t ahead) {
    if (offset >= end) return {};
    const uint64_t target = end - offset > ahead ? offset + ahead : end;
    const uint64_t from = std::max(told, offset);
    const uint64_t step = std::max<uint64_t>(ahead / 4, 1);
    if (target <= from || (target < end && target - from < step)) return {};
    return {from, std::min(target - from, step)};
}

void ReadWindow::reading(uint64_t offset) {
    if (!file_.uncached()) return;
    uint64_t told = told_.load(std::memory_order_relaxed);
    ByteRange stretch;
    do {
        stretch = due(told, offset, end_, ahead_);
        if (stretch.length == 0) return;
    } while (!told_.compare_exchange_weak(told, stretch.offset + stretch.length, std::memory_order_relaxed));
    file_.advise_will_need(stretch.offset, stretch.length);
}

FileAccess os_file_access() {
    return FileAccess{InputFile::open, [](const InputFile& file) { return file.size(); }};
}

}  // namespace vornak

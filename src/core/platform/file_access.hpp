#pragma once
// How the hashing code reaches the filesystem: path checks, size queries and a
// positioned reader. Everything here reports failures by throwing.

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/byte_range.hpp"
#include "platform/tuning.hpp"

namespace vornak {

// A failed filesystem query, of std::filesystem's exception type and with the
// text libstdc++ gives it: "filesystem error: <operation>: <system message>
// [<path>]" (an empty path as "[]"), the system message being strerror's. The
// text is built here from errno, because each C++ library words
// filesystem_error::what() its own way and the module's messages must not
// depend on which one it was linked with.
class FilesystemError : public std::filesystem::filesystem_error {
public:
    FilesystemError(const char* operation, const std::string& path, int error_number);
    const char* what() const noexcept override { return text_.what(); }

private:
    std::runtime_error text_;  // copied without throwing, as an exception must be
};

// A path with an embedded zero byte is refused with std::invalid_argument: the
// system call would silently use the part before the zero, which names another
// file. Every public function checks this before touching the path.
void refuse_embedded_zero(const std::string& path);

// True when the status query (following symbolic links) finds something at
// `path`. ENOENT and ENOTDIR mean "nothing there", EOVERFLOW something too
// large to describe; any other failure throws the FilesystemError for
// "status". Refuses embedded zero bytes first.
bool path_exists(const std::string& path);

// path_exists(), throwing "File not found: " + path when nothing is there.
void require_existing(const std::string& path);

// Size of a regular file; the FilesystemError "cannot get file size" for
// anything else, and for a failed query.
uint64_t regular_file_size(const std::string& path);

// The status query (following symbolic links) of a path that must be a
// regular file, as the status and size queries above answer it together:
// nullopt when nothing is there; the "status" error when the query fails, or
// "cannot get file size" for EOVERFLOW, something whose size does not fit; and
// "cannot get file size" for a directory or other non-regular file. Refuses
// embedded zero bytes first.
std::optional<struct stat> regular_file_status(const std::string& path);

// A file opened for reading, closed when the object goes away. Reads are
// positioned (pread) and leave no state behind, so several threads may read
// one InputFile at once: a call opens its file once and every reader sees the
// same file, even if the path is renamed over meanwhile.
class InputFile {
public:
    // Throws "Cannot open file: " + path when the open fails. The open never
    // blocks: a FIFO without a writer opens at once (and reads as empty).
    static InputFile open(const std::string& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Reads up to `count` bytes at absolute `offset`, retrying short reads,
    // and returns how many arrived: fewer than `count` only at end of file. A
    // read error throws "Failed to read file: " + path.
    size_t read_at(uint64_t offset, uint8_t* buffer, size_t count) const;

    // The same, except that a read error also just ends the bytes early: for
    // callers to whom any shortfall is one failure with a message of their own.
    size_t read_available(uint64_t offset, uint8_t* buffer, size_t count) const;

    // Size of the opened file; for anything but a regular file the
    // FilesystemError "cannot get file size", as the path query gives it.
    uint64_t size() const;

    // True when the opened object is a regular file.
    bool is_regular_file() const;

    // Tells the kernel the file will be read front to back.
    void advise_sequential() const;

    // Asks the kernel to start reading `length` bytes at `offset` into the
    // page cache now, without waiting for them (see ReadWindow). Cached
    // bytes cost a page lookup each; a failure only loses the head start.
    void advise_will_need(uint64_t offset, uint64_t length) const;

    // Whether a read has found bytes the page cache did not hold (or the
    // kernel could not say): the file, or part of it, comes from the disk.
    bool uncached() const { return uncached_.load(std::memory_order_relaxed); }

    const std::string& path() const { return path_; }

private:
    InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    // Bytes read before a read error (reported through `failed`) or the end.
    size_t read_bytes(uint64_t offset, uint8_t* buffer, size_t count, bool& failed) const;

    int fd_ = -1;
    std::string path_;
    mutable std::atomic<bool> uncached_{false};
};

// The read policy for files that are not in the page cache. The kernel's own
// read-ahead follows one sequential reader per open file; the call's threads
// read its one descriptor at several places at once, or read a piece and then
// hash it, so the disk would wait on one read at a time. A reader that goes
// front to back through a stretch of the file tells the kernel, `ahead` bytes
// in front of where it reads, what it will read next: the disk then works on
// those bytes while the reader hashes, and the reads find them cached. It
// tells nothing until a read of the call has found bytes the page cache did
// not hold (InputFile::uncached()): telling costs a page lookup per page even
// where they are all cached. Any thread may call reading(); each byte is told
// once.
class ReadWindow {
public:

    ReadWindow(const InputFile& file, uint64_t end, uint64_t ahead = tuning::disk_ahead)
        : file_(file), end_(end), ahead_(ahead) {}
    ReadWindow(const ReadWindow&) = delete;
    ReadWindow& operator=(const ReadWindow&) = delete;

    // The reader is about to read from `offset` on (below `end`).
    void reading(uint64_t offset);

    // The policy alone: what to tell the kernel when a reader of a stretch
    // ending at `end` is at `offset` and the bytes up to `told` were told
    // (empty: nothing now). A quarter of the window at a time: a reader of
    // small pieces makes one call in several, no call holds its thread long
    // (telling allocates the page cache for the bytes told and queues their
    // reads, about half a millisecond for 8 MiB), and the window fills over
    // the first four reads, as the kernel's own read-ahead grows. A reader
    // whose pieces are shorter than a quarter of the window stays ahead.
    static ByteRange due(uint64_t told, uint64_t offset, uint64_t end, uint64_t ahead);

private:
    const InputFile& file_;
    const uint64_t end_;
    const uint64_t ahead_;
    std::atomic<uint64_t> told_{0};
};

// How every hashing function reaches its file: it opens it once through
// `open` and takes the size it works with from the opened file through `size`.
// Production code uses os_file_access(); tests substitute either one to inject
// faults (a file that looks longer than it is, one that cannot be read).
struct FileAccess {
    std::function<InputFile(const std::string&)> open;
    std::function<uint64_t(const InputFile&)> size;
};

FileAccess os_file_access();

// A file opened for one call, and the size the call works with.
struct OpenedFile {
    InputFile file;
    uint64_t size;
};

// Refuses what is not a regular file (regular_file_size's error), then opens
// it through `files` and takes its size from the opened file. Every read of
// the call goes to that one descriptor, so a file renamed over the path
// meanwhile cannot mix into the result.
OpenedFile open_regular_file(const std::string& path, const FileAccess& files);

}  // namespace vornak

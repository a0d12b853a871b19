#include "file_hash.hpp"

#include <future>
#include <memory>
#include <stdexcept>

#include "file_access.hpp"
#include "sha256.hpp"
#include "thread_pool.hpp"

namespace vornak {

namespace {
// Two of these are in use at once; larger pieces measured slower, the data
// no longer staying in cache between the read and the hash.
constexpr size_t read_buffer_size = 2 * 1024 * 1024;
}

std::string hash_file_sequential(const std::string& path) {
    require_existing(path);
    InputFile file = InputFile::open(path);
    // Directories, FIFOs, sockets and devices open but have no content to
    // identify: a directory fails on read, a FIFO reads as empty or blocks.
    if (!file.is_regular_file()) throw std::runtime_error("Not a regular file: " + path);
    file.advise_sequential();

    SHA256 engine;
    // Two buffers so that one worker reads the next piece while this thread
    // hashes the current one. Declared before the pool: its destructor joins a
    // read still in flight, which must find its buffer alive.
    std::unique_ptr<uint8_t[]> buffers[2] = {std::make_unique_for_overwrite<uint8_t[]>(read_buffer_size),
                                             std::make_unique_for_overwrite<uint8_t[]>(read_buffer_size)};
    ThreadPool reader(1);
    auto read_piece = [&file](uint64_t offset, uint8_t* into) { return file.read_at(offset, into, read_buffer_size); };

    uint64_t offset = 0;
    std::future<size_t> pending = reader.enqueue(read_piece, offset, buffers[0].get());
    for (int current = 0;; current ^= 1) {
        const size_t n = pending.get();
        if (file.failed()) throw std::runtime_error("Failed to read file: " + path);
        if (n == 0) break;
        offset += n;
        pending = reader.enqueue(read_piece, offset, buffers[current ^ 1].get());
        engine.update(buffers[current].get(), n);
    }
    return engine.hexdigest();
}

std::string hash_bytes(const std::string& data) { return SHA256::hash_bytes(data); }

}  // namespace vornak

#include "file_hash.hpp"

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "sha256.hpp"
#include "thread_pool.hpp"

namespace vornak {

namespace {
// Two of these are in use at once. 2, 4 and 8 MiB measured alike; the
// smallest keeps memory low and lets files from 2 MiB up overlap their reads.
constexpr size_t read_buffer_size = 2 * 1024 * 1024;
}

std::string hash_file_sequential(const std::string& path, const FileAccess& files) {
    require_existing(path);
    InputFile file = files.open(path);
    // Directories, FIFOs, sockets and devices open but have no content to
    // identify: a directory fails on read, a FIFO reads as empty or blocks.
    if (!file.is_regular_file()) throw std::runtime_error("Not a regular file: " + path);
    return hash_open_file(file);
}

std::string hash_open_file(const InputFile& file) {
    file.advise_sequential();
    SHA256 engine;
    // While this thread hashes one buffer, a helper thread reads the next piece
    // into the other. The buffers are declared before the helper: its
    // destructor joins a read still in flight, which must find its buffer.
    std::unique_ptr<uint8_t[]> buffers[2] = {std::make_unique_for_overwrite<uint8_t[]>(read_buffer_size),
                                             std::make_unique_for_overwrite<uint8_t[]>(read_buffer_size)};
    auto read_piece = [&file](uint64_t offset, uint8_t* into) { return file.read_at(offset, into, read_buffer_size); };
    // Started only once a file proves longer than one piece, so that small
    // files cost no thread; where no thread can start, this thread reads.
    std::optional<ThreadPool> reader;
    bool reader_refused = false;
    std::future<size_t> pending;

    uint64_t offset = 0;
    size_t n = read_piece(offset, buffers[0].get());
    for (int current = 0;; current ^= 1) {
        // read_at falls short of a full piece only at end of file.
        const bool last = n < read_buffer_size;
        offset += n;
        if (!last && !reader_refused && !reader) {
            try {
                reader.emplace(1);
            } catch (const std::system_error&) {
                reader_refused = true;
            }
        }
        if (!last && reader) pending = reader->enqueue(read_piece, offset, buffers[current ^ 1].get());
        engine.update(buffers[current].get(), n);
        if (last) break;
        n = reader ? pending.get() : read_piece(offset, buffers[current ^ 1].get());
    }
    return engine.hexdigest();
}

std::string hash_bytes(const std::string& data) { return SHA256::hash_bytes(data); }

}  // namespace vornak

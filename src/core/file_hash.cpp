#include "file_hash.hpp"

#include <memory>
#include <stdexcept>

#include "file_access.hpp"
#include "sha256.hpp"

namespace vornak {

namespace {
constexpr size_t read_buffer_size = 8 * 1024 * 1024;
}

std::string hash_file_sequential(const std::string& path) {
    require_existing(path);
    InputFile file = InputFile::open(path);
    // Directories, FIFOs, sockets and devices open but have no content to
    // identify: a directory fails on read, a FIFO reads as empty or blocks.
    if (!file.is_regular_file()) throw std::runtime_error("Not a regular file: " + path);
    file.advise_sequential();

    SHA256 engine;
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(read_buffer_size);
    uint64_t offset = 0;
    for (;;) {
        const size_t n = file.read_at(offset, buffer.get(), read_buffer_size);
        if (file.failed()) throw std::runtime_error("Failed to read file: " + path);
        if (n == 0) break;
        engine.update(buffer.get(), n);
        offset += n;
    }
    return engine.hexdigest();
}

std::string hash_bytes(const std::string& data) { return SHA256::hash_bytes(data); }

}  // namespace vornak

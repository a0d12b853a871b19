#include "range_hash.hpp"

#include <algorithm>
#include <memory>

#include "sha256.hpp"

namespace vornak {

namespace {
constexpr uint64_t max_piece_size = 8 * 1024 * 1024;
}

std::optional<std::string> hash_file_range(InputFile& file, uint64_t offset, uint64_t length) {
    const size_t piece = static_cast<size_t>(std::min(length, max_piece_size));
    // Small ranges are the common case and need no full-size buffer; nothing
    // is zero-filled that a read overwrites.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(piece);
    SHA256 engine;
    for (uint64_t done = 0; done < length;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(length - done, piece));
        const size_t got = file.read_at(offset + done, buffer.get(), wanted);
        if (got == 0) return std::nullopt;
        engine.update(buffer.get(), got);
        done += got;
    }
    return engine.hexdigest();
}

}  // namespace vornak

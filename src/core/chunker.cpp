#include "chunker.hpp"

#include <stdexcept>

#include "cut_points.hpp"
#include "lane_hasher.hpp"
#include "sha256.hpp"
#include "worker_count.hpp"

namespace vornak {

namespace {

void check_chunk_sizes(const ChunkSizes& sizes) {
    if (sizes.min_chunk == 0 || sizes.avg_chunk < sizes.min_chunk || sizes.max_chunk < sizes.avg_chunk)
        throw std::runtime_error("Invalid chunk sizes: require min <= avg <= max, min > 0");
}

}  // namespace

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path, uint64_t min_chunk,
                                             uint64_t avg_chunk, uint64_t max_chunk,
                                             const FileAccess& files) {
    require_existing(path);
    const ChunkSizes sizes{min_chunk, avg_chunk, max_chunk};
    check_chunk_sizes(sizes);
    regular_file_size(path);  // refuses what is not a regular file, with the filesystem's error
    const InputFile file = files.open(path);
    const uint64_t file_size = files.size(file);
    file.advise_sequential();

    // A chunk is hashed as soon as the scan finds its end, so hashing overlaps
    // the scan. The workers read the scan's file, so a file renamed over the
    // path meanwhile cannot mix into the result.
    std::vector<ChunkResult> chunks;
    const uint64_t likely_chunks = file_size / avg_chunk + 1;
    LaneHasher hasher(
        file, worker_count(file_size / min_chunk + 1, 0), likely_chunks,
        [&chunks](uint64_t, const ByteRange& chunk, const uint8_t digest[32]) {
            chunks.push_back({SHA256::toString(digest), chunk.length, chunk.offset});
        },
        [](uint64_t, const ByteRange& chunk) { return "Truncated read in chunk at offset " + std::to_string(chunk.offset); });
    uint64_t chunk_start = 0;
    const auto add_chunk_up_to = [&](uint64_t end) {
        hasher.add({chunk_start, end - chunk_start});
        chunk_start = end;
    };
    // A read error ends the call; a file that shrank simply ends early, and the
    // chunk reaching past its new end then fails to read.
    const ReadAt read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        return file.read_at(offset, buffer, count);
    };
    scan_cut_points(read, file_size, sizes, add_chunk_up_to);
    add_chunk_up_to(file_size);
    hasher.finish();
    return chunks;
}

}  // namespace vornak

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

std::string truncated_read_message(uint64_t chunk_start) {
    return "Truncated read in chunk at offset " + std::to_string(chunk_start);
}

}  // namespace

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path, uint64_t min_chunk,
                                             uint64_t avg_chunk, uint64_t max_chunk,
                                             const FileAccess& files, const PollHook& poll) {
    require_existing(path);
    const ChunkSizes sizes{min_chunk, avg_chunk, max_chunk};
    check_chunk_sizes(sizes);
    regular_file_size(path);  // refuses what is not a regular file, with the filesystem's error
    const InputFile file = files.open(path);
    const uint64_t file_size = files.size(file);
    file.advise_sequential();

    // Worker threads search the file for candidate cuts; this thread walks
    // them, and a chunk is hashed as soon as the walk finds its end. The
    // hashers read the chunks again from the same open file, so a file
    // renamed over the path meanwhile cannot mix into the result. That second
    // copy from the page cache costs nearly as much as the wide kernel's
    // hashing, but within the memory bound no worker could hold the 16 default
    // chunks its lanes would need to hash from the search's buffers.
    std::vector<ChunkResult> chunks;
    LaneHasher hasher(
        file, worker_count(LaneHasher::useful_workers(file_size / min_chunk + 1, file_size), 0),
        file_size / avg_chunk + 1,
        [&chunks](uint64_t, const ByteRange& chunk, const uint8_t digest[32]) {
            chunks.push_back({SHA256::toString(digest), chunk.length, chunk.offset});
        },
        [](uint64_t, const ByteRange& chunk) { return truncated_read_message(chunk.offset); }, poll);
    uint64_t chunk_start = 0;
    const auto add_chunk_up_to = [&](uint64_t end) {
        hasher.add({chunk_start, end - chunk_start});
        chunk_start = end;
    };
    const ReadAt read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        return file.read_at(offset, buffer, count);
    };
    const std::optional<uint64_t> truncated =
        scan_cut_points(read, file_size, sizes, default_search_plan(file_size), add_chunk_up_to, poll);
    if (truncated) throw std::runtime_error(truncated_read_message(*truncated));
    add_chunk_up_to(file_size);
    hasher.finish();
    return chunks;
}

}  // namespace vornak

#include "chunker.hpp"

#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cut_points.hpp"
#include "ordered_tasks.hpp"
#include "range_hash.hpp"

namespace vornak {

namespace {

void check_chunk_sizes(const ChunkSizes& sizes) {
    if (sizes.min_chunk == 0 || sizes.avg_chunk < sizes.min_chunk || sizes.max_chunk < sizes.avg_chunk)
        throw std::runtime_error("Invalid chunk sizes: require min <= avg <= max, min > 0");
}

// Runs on a worker: reads [start, end) afresh and hashes it. The scan already
// saw these bytes, so running out of them now means the file shrank.
ChunkResult hash_chunk(const std::string& path, uint64_t start, uint64_t end, const FileAccess& files) {
    InputFile file = files.open(path);
    file.advise_sequential();
    std::optional<std::string> digest = hash_file_range(file, start, end - start);
    if (!digest) throw std::runtime_error("Truncated read in chunk at offset " + std::to_string(start));
    return ChunkResult{std::move(*digest), end - start, start};
}

}  // namespace

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path, uint64_t min_chunk,
                                             uint64_t avg_chunk, uint64_t max_chunk,
                                             const FileAccess& files) {
    require_existing(path);
    const ChunkSizes sizes{min_chunk, avg_chunk, max_chunk};
    check_chunk_sizes(sizes);
    const uint64_t file_size = files.file_size(path);
    InputFile file = files.open(path);
    file.advise_sequential();

    // A chunk is queued as soon as the scan finds its end, so hashing overlaps
    // the scan. The tasks refer to `path` and `files`, which outlive the pool.
    OrderedTasks<ChunkResult> tasks(std::thread::hardware_concurrency());
    uint64_t chunk_start = 0;
    const auto queue_chunk_up_to = [&](uint64_t end) {
        tasks.submit([&path, &files, start = chunk_start, end] { return hash_chunk(path, start, end, files); });
        chunk_start = end;
    };
    const ReadAt read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        return file.read_at(offset, buffer, count);
    };
    scan_cut_points(read, file_size, sizes, queue_chunk_up_to);
    queue_chunk_up_to(file_size);
    return tasks.collect();
}

}  // namespace vornak

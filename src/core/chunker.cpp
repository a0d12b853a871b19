#include "chunker.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>

#include "candidate_pipeline.hpp"
#include "cut_points.hpp"
#include "lane_hasher.hpp"
#include "memory_range_hash.hpp"
#include "segment_cut_search.hpp"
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

// Bytes read at a time into memory, with a poll between reads.
constexpr size_t in_memory_piece = 1024 * 1024;

// Search segments when chunks are hashed in place: with the window of
// segments each worker keeps, 2 MiB each stays within the memory bound on any
// core count.
constexpr uint64_t in_place_segment_size = 2 << 20;

// Whether chunks are hashed in place: when a segment holds, on average, a
// chunk for every lane of the widest kernel (a chunk is min_chunk plus, on
// random data, the mask's span). Fewer would leave lanes idle, and the lane
// hasher's full groups outrun the second copy they cost.
bool hashes_in_place(const ChunkSizes& sizes) {
    return sizes.min_chunk + cut_mask(sizes.avg_chunk) + 1 <= in_place_segment_size / sha256_plan().widest.lanes;
}

// The search over a file held whole in memory (`held` of its `file_size`
// bytes), on this thread. With all the bytes there, only the bytes where a
// cut may lie are searched: no cut lies within min_chunk of either end.
SearchPlan in_memory_search_plan(uint64_t file_size, uint64_t held, const ChunkSizes& sizes) {
    SearchPlan plan;
    if (file_size == 0) return plan;
    if (held < file_size) {
        // The walk must find the chunk the data ends in: search it all.
        plan.segment_ends = {file_size};
        return plan;
    }
    if (file_size < 2 * sizes.min_chunk) {
        plan.segment_ends = {file_size};
        plan.skipped = {true};
        return plan;
    }
    // Positions min_chunk .. file_size - min_chunk end bytes from min_chunk - 1 on.
    const uint64_t first_byte = sizes.min_chunk - 1, last_cut = file_size - sizes.min_chunk;
    if (first_byte > 0) {
        plan.segment_ends.push_back(first_byte);
        plan.skipped.push_back(true);
    }
    plan.segment_ends.insert(plan.segment_ends.end(), {last_cut, file_size});
    plan.skipped.insert(plan.skipped.end(), {false, true});
    return plan;
}

// A file of one search segment is read once into memory, searched there on
// this thread, and its chunks hashed from the same bytes: for so little work
// a search thread or a second read costs more than it saves, but a few
// megabytes of hashing still gain from a second core.
std::vector<ChunkResult> chunk_in_memory(const InputFile& file, uint64_t file_size, const ChunkSizes& sizes,
                                         const PollHook& poll_hook) {
    const size_t size = static_cast<size_t>(file_size);
    const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(size, 1));
    size_t held = 0;
    while (held < size) {
        const size_t wanted = std::min(in_memory_piece, size - held);
        const size_t got = file.read_at(held, bytes.get() + held, wanted);
        held += got;
        if (got < wanted) break;
        poll(poll_hook);
    }
    const ReadAt read = [&](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
        if (offset >= held) return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, held - offset));
        std::memcpy(buffer, bytes.get() + offset, n);
        return n;
    };
    std::vector<ByteRange> ranges;
    uint64_t start = 0;
    const std::optional<uint64_t> truncated = scan_cut_points(
        read, file_size, sizes, in_memory_search_plan(file_size, held, sizes),
        [&](uint64_t cut) {
            ranges.push_back({start, cut - start});
            start = cut;
        },
        poll_hook);
    if (truncated) throw std::runtime_error(truncated_read_message(*truncated));
    ranges.push_back({start, file_size - start});

    std::vector<Sha256Digest> digests(ranges.size());
    const unsigned int workers = worker_count(LaneHasher::useful_workers(ranges.size(), file_size), 0);
    hash_ranges_in_memory(bytes.get(), ranges, digests, poll_hook, sha256_plan(), workers);
    std::vector<ChunkResult> chunks;
    chunks.reserve(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        chunks.push_back({SHA256::toString(digests[i].data()), ranges[i].length, ranges[i].offset});
    return chunks;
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
    if (file_size <= default_segment_size) return chunk_in_memory(file, file_size, sizes, poll);

    // Worker threads search the file for candidate cuts; this thread walks
    // them, and a chunk is hashed as soon as the walk finds its end. Chunks
    // short enough that a search segment holds a group of them are hashed in
    // place, from the bytes the search read; the others (and those that
    // cross a segment's end) go to the lane hasher, which reads them again
    // from the same open file, so a file renamed over the path meanwhile
    // cannot mix into the result. That second copy from the page cache costs
    // nearly as much as the wide kernel's hashing, but within the memory
    // bound no segment could hold the 16 default chunks a worker's lanes need.
    const bool in_place = hashes_in_place(sizes);
    const SearchPlan plan = default_search_plan(file_size, in_place ? in_place_segment_size : default_segment_size);
    struct Chunk {
        ByteRange range;
        Sha256Digest digest;
        bool in_lanes = false;
    };
    // Filled by the workers through pointers: a deque keeps its elements in
    // place as it grows.
    std::deque<Chunk> chunks;
    std::vector<Sha256Digest> lane_digests;  // of the chunks in lanes, in order
    LaneHasher hasher(
        file, worker_count(LaneHasher::useful_workers(file_size / min_chunk + 1, file_size), 0),
        in_place ? plan.segment_ends.size() : file_size / avg_chunk + 1,
        [&lane_digests](uint64_t, const ByteRange&, const uint8_t digest[32]) {
            std::memcpy(lane_digests.emplace_back().data(), digest, 32);
        },
        [](uint64_t, const ByteRange& chunk) { return truncated_read_message(chunk.offset); }, poll);
    const ReadAt read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        return file.read_at(offset, buffer, count);
    };
    CandidatePipeline pipeline(read, cut_mask(avg_chunk), plan.segment_ends, plan.workers,
                               preferred_gear_scan_kernel(), poll, {}, in_place ? &sha256_plan() : nullptr);
    uint64_t chunk_start = 0;
    const auto add_chunk_up_to = [&](uint64_t end) {
        Chunk& chunk = chunks.emplace_back();
        chunk.range = {chunk_start, end - chunk_start};
        chunk_start = end;
        if (pipeline.holds(chunk.range)) {
            pipeline.hash_in_place(chunk.range, chunk.digest);
        } else {
            chunk.in_lanes = true;
            hasher.add(chunk.range);
        }
    };
    const std::optional<uint64_t> truncated = walk_cut_points(pipeline, read, file_size, sizes, add_chunk_up_to);
    if (truncated) throw std::runtime_error(truncated_read_message(*truncated));
    add_chunk_up_to(file_size);
    pipeline.finish_in_place();
    hasher.finish();

    std::vector<ChunkResult> results;
    results.reserve(chunks.size());
    size_t in_lanes = 0;
    for (const Chunk& chunk : chunks) {
        const Sha256Digest& digest = chunk.in_lanes ? lane_digests[in_lanes++] : chunk.digest;
        results.push_back({SHA256::toString(digest.data()), chunk.range.length, chunk.range.offset});
    }
    return results;
}

}  // namespace vornak

#include "chunking/chunker.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

#include "chunking/candidate_pipeline.hpp"
#include "chunking/chunk_prefix_hasher.hpp"
#include "chunking/chunk_route.hpp"
#include "chunking/cut_points.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/range_hasher.hpp"
#include "chunking/segment_cut_search.hpp"
#include "sha256/sha256.hpp"
#include "hashing/cpu_facts.hpp"
#include "platform/tuning.hpp"

namespace vornak {

namespace {

void check_chunk_sizes(const ChunkSizes& sizes) {
    if (sizes.min_chunk == 0 || sizes.avg_chunk < sizes.min_chunk || sizes.max_chunk < sizes.avg_chunk)
        throw std::runtime_error("Invalid chunk sizes: require min <= avg <= max, min > 0");
}

std::string truncated_read_message(uint64_t chunk_start) {
    return "Truncated read in chunk at offset " + std::to_string(chunk_start);
}

// Bytes read at a time into memory: a piece is still in the core's cache
// when it is searched and hashed.
constexpr size_t in_memory_piece = tuning::cached_piece;

uint64_t searched_bytes(const SearchPlan& plan) {
    uint64_t searched = 0;
    for (size_t i = 0; i < plan.segment_ends.size(); ++i)
        if (!plan.skipped[i]) searched += plan.segment_ends[i] - (i == 0 ? 0 : plan.segment_ends[i - 1]);
    return searched;
}

// The chunks the search finds, in file order, each cut also told to `on_cut`
// as it is found (with on_clear, as scan_cut_points tells it); throws the
// truncated-read error where the data ends before file_size.
std::vector<ByteRange> find_chunk_ranges(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes,
                                         const SearchPlan& plan, const PollHook& poll_hook,
                                         const std::function<void(uint64_t)>& on_cut = {},
                                         const std::function<void(uint64_t)>& on_clear = {}) {
    std::vector<ByteRange> ranges;
    uint64_t start = 0;
    const std::optional<uint64_t> truncated = scan_cut_points(
        read, file_size, sizes, plan,
        [&](uint64_t cut) {
            ranges.push_back({start, cut - start});
            start = cut;
            if (on_cut) on_cut(cut);
        },
        poll_hook, on_clear);
    if (truncated) throw std::runtime_error(truncated_read_message(*truncated));
    ranges.push_back({start, file_size - start});
    return ranges;
}

// The offset of the chunk of `ranges` (in file order, from 0) that holds
// byte `position`, or of the last one.
uint64_t chunk_holding(const std::vector<ByteRange>& ranges, uint64_t position) {
    for (const ByteRange& range : ranges)
        if (position < range.offset + range.length) return range.offset;
    return ranges.back().offset;
}

// The chunks of a file whose search is too short for a thread of its own.
// The search reads just the bytes it needs; then one chunk is read and hashed
// in cache-sized pieces as hash_file does, with no buffer for the whole file
// (a file shorter than two minimum chunks is always one: the tail rule
// refuses every cut), and several are read into memory and share the lanes.
// Reading the whole file into a buffer of its size first costs more than
// the search it would overlap.
std::vector<ChunkResult> chunk_after_search(const InputFile& file, uint64_t file_size, const ChunkSizes& sizes,
                                            const SearchPlan& plan, const PollHook& poll_hook, const CpuFacts& cpu) {
    const ReadAt read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        return file.read_at(offset, buffer, count);
    };
    const std::vector<ByteRange> ranges = find_chunk_ranges(read, file_size, sizes, plan, poll_hook);
    std::vector<Sha256Digest> digests(ranges.size());
    if (ranges.size() == 1) {
        SHA256 engine;
        if (hash_range_on_this_thread(file, ranges[0], engine, poll_hook) < file_size)
            throw std::runtime_error(truncated_read_message(0));
        std::memcpy(digests[0].data(), engine.digest(), 32);
    } else {
        const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(file_size));
        for (uint64_t held = 0; held < file_size;) {
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(in_memory_piece, file_size - held));
            const size_t got = file.read_at(held, bytes.get() + held, wanted);
            held += got;
            if (got < wanted) throw std::runtime_error(truncated_read_message(chunk_holding(ranges, held)));
        }
        hash_ranges_in_memory(bytes.get(), ranges, digests, poll_hook, cpu.plan(),
                              workers_for_ranges(cpu, ranges.size(), file_size));
    }
    std::vector<ChunkResult> chunks;
    chunks.reserve(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        chunks.push_back({SHA256::toString(digests[i].data()), ranges[i].length, ranges[i].offset});
    return chunks;
}

// The file is read into memory piece by piece as this thread searches it,
// and its chunks are hashed from the same bytes: for so little work a search
// thread or a second read costs more than it saves.
// Where the search is long enough to hide it, the chunk in progress is
// hashed as far as the search has shown it to reach, on a thread of its own
// (on this one where none can start): so a long chunk's hash chain runs
// beside the search instead of after it, and short chunks are hashed one
// after another as the search finds them.
// The chunks it has not reached when the search ends go through the lanes
// of the wide kernels: on this thread, from the last one back while that
// thread goes on from the front, or, where more workers pay, on helpers.
std::vector<ChunkResult> chunk_in_memory(const InputFile& file, uint64_t file_size, const ChunkSizes& sizes,
                                         const PollHook& poll_hook, const CpuFacts& cpu) {
    const unsigned int lanes = cpu.plan().widest.lanes;
    const SearchPlan plan = in_memory_search_plan(file_size, sizes, lanes);
    const uint64_t thread_from =
        hashes_in_place(sizes, lanes) ? tuning::prefix_thread_from_short_chunks : tuning::prefix_thread_from;
    if (searched_bytes(plan) < thread_from) return chunk_after_search(file, file_size, sizes, plan, poll_hook, cpu);
    const size_t size = static_cast<size_t>(file_size);
    const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
    // Declared before the prefix hasher, whose thread may help it: that
    // thread is joined first.
    std::optional<RangeHasher> rest;
    ChunkPrefixHasher prefix(bytes.get(), sizes.min_chunk, cpu.cpus() > 1);
    size_t held = 0;
    bool data_ended = false;
    const auto hold_up_to = [&](uint64_t end) {
        while (held < end && !data_ended) {
            const size_t wanted = std::min(in_memory_piece, size - held);
            const size_t got = file.read_at(held, bytes.get() + held, wanted);
            held += got;
            data_ended = got < wanted;
            prefix.held(held);
            if (!prefix.threaded()) prefix.hash_known();
        }
    };
    const ReadAt read = [&](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
        hold_up_to(std::min(offset + count, file_size));
        if (offset >= held) return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, held - offset));
        std::memcpy(buffer, bytes.get() + offset, n);
        return n;
    };
    const std::vector<ByteRange> ranges = find_chunk_ranges(
        read, file_size, sizes, plan, poll_hook, [&](uint64_t cut) { prefix.cut(cut); },
        [&](uint64_t position) { prefix.clear_to(position); });
    prefix.cut(file_size);
    // The search passed over the last chunk's tail; the data may end there.
    hold_up_to(file_size);
    if (held < file_size) throw std::runtime_error(truncated_read_message(ranges.back().offset));

    std::vector<Sha256Digest> digests(ranges.size());
    const size_t kept = prefix.stop_taking();
    if (kept < ranges.size()) {
        // The prefix thread joins in once its chunks are hashed: one worker fewer.
        const unsigned int workers = workers_for_ranges(cpu, ranges.size() - kept, file_size);
        rest.emplace(
            bytes.get(), prefix.threaded() ? std::max(workers, 2u) - 1 : workers, ranges.size() - kept,
            [&](uint64_t index, const ByteRange&, const uint8_t digest[32]) {
                std::memcpy(digests[kept + index].data(), digest, 32);
            },
            [](uint64_t, const ByteRange&) { return std::string(); }, poll_hook, cpu.plan());
        for (size_t i = kept; i < ranges.size(); ++i) rest->add(ranges[i]);
        // Planned before the thread helps, so that each takes its part.
        rest->close(prefix.threaded() ? 1 : 0);
        prefix.then([&rest] { rest->help(); });
        rest->finish();
    }
    const std::vector<Sha256Digest> hashed_first = prefix.finish(poll_hook);
    std::copy(hashed_first.begin(), hashed_first.end(), digests.begin());
    std::vector<ChunkResult> chunks;
    chunks.reserve(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        chunks.push_back({SHA256::toString(digests[i].data()), ranges[i].length, ranges[i].offset});
    return chunks;
}

}  // namespace

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path, uint64_t min_chunk,
                                             uint64_t avg_chunk, uint64_t max_chunk,
                                             const FileAccess& files, const PollHook& poll, const CpuFacts& cpu) {
    require_existing(path);
    const ChunkSizes sizes{min_chunk, avg_chunk, max_chunk};
    check_chunk_sizes(sizes);
    // Not a structured binding: lambdas below capture these, which clang
    // before 16 cannot do with one.
    const OpenedFile opened = open_regular_file(path, files);
    const InputFile& file = opened.file;
    const uint64_t file_size = opened.size;
    file.advise_sequential();
    if (reads_whole_file(file_size, sizes)) return chunk_in_memory(file, file_size, sizes, poll, cpu);

    // Worker threads search the file for candidate cuts; this thread walks
    // them, and a chunk is hashed as soon as the walk finds its end. Chunks
    // short enough that a search segment holds a group of them are hashed in
    // place, from the bytes the search read; one that crosses into a segment
    // joins it, its bytes from before the segment read once more by this
    // thread. The others go to the lane hasher, which reads them again from
    // the same open file, so a file renamed over the path meanwhile cannot
    // mix into the result. That second copy from the page cache costs
    // nearly as much as the wide kernel's hashing, but within the memory
    // bound no segment could hold the 16 default chunks a worker's lanes need.
    const bool in_place = hashes_in_place(sizes, cpu.plan().widest.lanes);
    const SearchPlan plan =
        default_search_plan(file_size, cpu, in_place ? tuning::in_place_segment : tuning::search_segment);
    struct Chunk {
        ByteRange range;
        Sha256Digest digest;
        bool in_lanes = false;
    };
    // Filled by the workers through pointers: a deque keeps its elements in
    // place as it grows.
    std::deque<Chunk> chunks;
    std::vector<Sha256Digest> lane_digests;  // of the chunks in lanes, in order
    RangeHasher hasher(
        file, workers_for_ranges(cpu, file_size / min_chunk + 1, file_size),
        in_place ? plan.segment_ends.size() : file_size / avg_chunk + 1,
        [&lane_digests](uint64_t, const ByteRange&, const uint8_t digest[32]) {
            std::memcpy(lane_digests.emplace_back().data(), digest, 32);
        },
        [](uint64_t, const ByteRange& chunk) { return truncated_read_message(chunk.offset); }, poll, cpu.plan());
    // The search's workers read segments side by side, and the walk reads
    // between them: the kernel is told ahead of the furthest of them.
    ReadWindow disk_ahead(file, file_size);
    const ReadAt read = [&file, &disk_ahead](uint64_t offset, uint8_t* buffer, size_t count) {
        disk_ahead.reading(offset);
        return file.read_at(offset, buffer, count);
    };
    CandidatePipeline pipeline(read, cut_mask(avg_chunk), plan.segment_ends, plan.workers,
                               preferred_gear_scan_kernel(), poll, {}, in_place ? &cpu.plan() : nullptr);
    uint64_t chunk_start = 0;
    const auto add_chunk_up_to = [&](uint64_t end) {
        Chunk& chunk = chunks.emplace_back();
        chunk.range = {chunk_start, end - chunk_start};
        chunk_start = end;
        if (pipeline.holds(chunk.range) || pipeline.read_in_front(chunk.range)) {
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

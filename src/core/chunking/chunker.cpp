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
#include "chunking/segment_cut_search.hpp"
#include "hashing/cpu_facts.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/range_hasher.hpp"
#include "platform/tuning.hpp"
#include "sha256/sha256.hpp"

namespace vornak {

namespace {

void check_chunk_sizes(const ChunkSizes& sizes) {
    if (sizes.min_chunk == 0 || sizes.avg_chunk < sizes.min_chunk || sizes.max_chunk < sizes.avg_chunk)
        throw std::runtime_error("Invalid chunk sizes: require min <= avg <= max, min > 0");
}

std::string truncated_read_message(uint64_t chunk_start) {
    return "Truncated read in chunk at offset " + std::to_string(chunk_start);
}

// The call's result: every route ends here. `digests` is indexed as `ranges`.
template <class Digests>
std::vector<ChunkResult> chunk_results(const std::vector<ByteRange>& ranges, const Digests& digests) {
    std::vector<ChunkResult> chunks;
    chunks.reserve(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
        chunks.push_back({SHA256::toString(digests[i].data()), ranges[i].length, ranges[i].offset});
    return chunks;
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

// A file read into memory piece by piece as it is asked for, each piece told
// to the prefix hasher if there is one (and hashed at once where it has no
// thread of its own).
class HeldFile {
public:
    HeldFile(const InputFile& file, uint8_t* bytes, size_t size, ChunkPrefixHasher* prefix = nullptr)
        : file_(file), bytes_(bytes), size_(size), prefix_(prefix) {}

    // Reads on to `end`, or to where the data ends. Returns the bytes held.
    size_t hold_up_to(uint64_t end) {
        while (held_ < end && !data_ended_) {
            const size_t wanted = std::min(tuning::cached_piece, size_ - held_);
            const size_t got = file_.read_at(held_, bytes_ + held_, wanted);
            held_ += got;
            data_ended_ = got < wanted;
            if (!prefix_) continue;
            prefix_->held(held_);
            if (!prefix_->threaded()) prefix_->hash_known();
        }
        return held_;
    }

    // Reads the rest: data that ends early fails the call in the chunk of
    // `ranges` it ends in.
    void hold_all(const std::vector<ByteRange>& ranges) {
        if (hold_up_to(size_) < size_) throw std::runtime_error(truncated_read_message(chunk_holding(ranges, held_)));
    }

    // The search's reader, served from memory.
    size_t read(uint64_t offset, uint8_t* buffer, size_t count) {
        hold_up_to(std::min<uint64_t>(offset + count, size_));
        if (offset >= held_) return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, held_ - offset));
        std::memcpy(buffer, bytes_ + offset, n);
        return n;
    }

private:
    const InputFile& file_;
    uint8_t* const bytes_;
    const size_t size_;
    ChunkPrefixHasher* const prefix_;
    size_t held_ = 0;
    bool data_ended_ = false;
};

// In memory, a search too short to hash beside: the search reads just the
// bytes it needs; then one chunk is read and hashed in cache-sized pieces as
// hash_file does, with no buffer for the whole file (a file shorter than two
// minimum chunks is always one: the tail rule refuses every cut), and
// several are read into memory and share the lanes. Reading the whole file
// into a buffer of its size first costs more than the search it would
// overlap.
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
        return chunk_results(ranges, digests);
    }
    const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(file_size));
    HeldFile(file, bytes.get(), static_cast<size_t>(file_size)).hold_all(ranges);
    hash_ranges_in_memory(bytes.get(), ranges, digests, poll_hook, cpu.plan(),
                          workers_for_ranges(cpu, ranges.size(), file_size));
    return chunk_results(ranges, digests);
}

// In memory, hashed beside the search: the chunk in progress is hashed as far
// as the search has shown it to reach, on a thread of its own (on this one
// where none starts): so a long chunk's hash chain runs beside the search
// instead of after it, and short chunks are hashed one after another as the
// search finds them. The chunks it has not reached when the search ends go
// through the lanes of the wide kernels, the prefix thread helping once its
// own are done.
std::vector<ChunkResult> chunk_during_search(const InputFile& file, uint64_t file_size, const ChunkSizes& sizes,
                                             const ChunkRouteChoice& route, const PollHook& poll_hook,
                                             const CpuFacts& cpu) {
    const auto bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(file_size));
    // Declared before the prefix hasher, whose thread may help it: that
    // thread is joined first.
    std::optional<RangeHasher> rest;
    ChunkPrefixHasher prefix(bytes.get(), sizes.min_chunk, cpu.cpus() > 1);
    HeldFile held(file, bytes.get(), static_cast<size_t>(file_size), &prefix);
    const ReadAt read = [&held](uint64_t offset, uint8_t* buffer, size_t count) {
        return held.read(offset, buffer, count);
    };
    const std::vector<ByteRange> ranges = find_chunk_ranges(
        read, file_size, sizes, in_memory_search_plan(file_size, sizes, route.segment_size), poll_hook,
        [&](uint64_t cut) { prefix.cut(cut); }, [&](uint64_t position) { prefix.clear_to(position); });
    prefix.cut(file_size);
    // The search passed over the last chunk's tail; the data may end there.
    held.hold_all(ranges);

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
    return chunk_results(ranges, digests);
}

// Streamed: worker threads search the file for candidate cuts; this thread
// walks them, and a chunk is hashed as soon as the walk finds its end. In
// place, a chunk is hashed from the bytes the search read; one that crosses
// into a segment joins it, its bytes from before the segment read once more
// by this thread. Read again, chunks go to the range hasher, which reads them
// from the same open file, so a file renamed over the path meanwhile cannot
// mix into the result. That second copy from the page cache costs nearly as
// much as the wide kernel's hashing, but within the memory bound no segment
// could hold the 16 default chunks a worker's lanes need.
std::vector<ChunkResult> chunk_streamed(const InputFile& file, uint64_t file_size, const ChunkSizes& sizes,
                                        const ChunkRouteChoice& route, const PollHook& poll, const CpuFacts& cpu) {
    const bool in_place = route.route == ChunkRoute::streamed_in_place;
    const SearchPlan plan = default_search_plan(file_size, cpu, route.segment_size);
    std::vector<ByteRange> ranges;
    // In place, the workers fill a chunk's digest through a pointer: a deque
    // keeps its elements in place as it grows. The chunks read again (marked
    // in in_lanes) have their place filled at the end: their digests come
    // from the range hasher in order, into lane_digests.
    std::deque<Sha256Digest> digests;
    std::vector<bool> in_lanes;
    std::vector<Sha256Digest> lane_digests;
    RangeHasher hasher(
        file, workers_for_ranges(cpu, file_size / sizes.min_chunk + 1, file_size),
        in_place ? plan.segment_ends.size() : file_size / sizes.avg_chunk + 1,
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
    CandidatePipeline pipeline(read, cut_mask(sizes.avg_chunk), plan.segment_ends, plan.workers,
                               preferred_gear_scan_kernel(), poll, {}, in_place ? &cpu.plan() : nullptr);
    const auto add_chunk_up_to = [&](uint64_t end) {
        const uint64_t start = ranges.empty() ? 0 : ranges.back().offset + ranges.back().length;
        const ByteRange& chunk = ranges.emplace_back(ByteRange{start, end - start});
        Sha256Digest& digest = digests.emplace_back();
        in_lanes.push_back(!pipeline.holds(chunk) && !pipeline.read_in_front(chunk));
        if (in_lanes.back()) hasher.add(chunk);
        else pipeline.hash_in_place(chunk, digest);
    };
    const std::optional<uint64_t> truncated = walk_cut_points(pipeline, read, file_size, sizes, add_chunk_up_to);
    if (truncated) throw std::runtime_error(truncated_read_message(*truncated));
    add_chunk_up_to(file_size);
    pipeline.finish_in_place();
    hasher.finish();
    for (size_t i = 0, lane = 0; i < digests.size(); ++i)
        if (in_lanes[i]) digests[i] = lane_digests[lane++];
    return chunk_results(ranges, digests);
}

}  // namespace

std::vector<ChunkResult> chunk_and_hash_file(const std::string& path, uint64_t min_chunk,
                                             uint64_t avg_chunk, uint64_t max_chunk,
                                             const FileAccess& files, const PollHook& poll, const CpuFacts& cpu) {
    require_existing(path);
    const ChunkSizes sizes{min_chunk, avg_chunk, max_chunk};
    check_chunk_sizes(sizes);
    const OpenedFile opened = open_regular_file(path, files);
    const InputFile& file = opened.file;
    file.advise_sequential();
    // The CPUs are read only where threads may start: it costs a few file
    // reads, a large part of a call on a small file.
    const ChunkRouteChoice route = choose_chunk_route(opened.size, sizes, cpu.plan().widest.lanes);
    if (route.route != ChunkRoute::in_memory) return chunk_streamed(file, opened.size, sizes, route, poll, cpu);
    if (route.hashed_during_search) return chunk_during_search(file, opened.size, sizes, route, poll, cpu);
    return chunk_after_search(file, opened.size, sizes, in_memory_search_plan(opened.size, sizes, route.segment_size),
                              poll, cpu);
}

}  // namespace vornak

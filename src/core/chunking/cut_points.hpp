#pragma once
// Where content-defined chunks end. A gear rolling hash runs over the bytes;
// a chunk may end where the hash's low bits are all zero once it is at least
// min_chunk long, must end at max_chunk, and no cut may leave a tail shorter
// than min_chunk. The rules are exact: stored chunk hashes depend on them.
//
// Worker threads search segments of the file for candidates (positions that
// pass the content test whatever chunk they fall in, segment_cut_search.hpp);
// the calling thread walks them in order applying the size rules.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "chunking/gear/gear_scan.hpp"
#include "hashing/cpu_facts.hpp"
#include "platform/call_poll.hpp"
#include "platform/tuning.hpp"

namespace vornak {

// Valid when 0 < min_chunk <= avg_chunk <= max_chunk; the scans assume that.
struct ChunkSizes {
    uint64_t min_chunk = 0;
    uint64_t avg_chunk = 0;
    uint64_t max_chunk = 0;
};

// Reads up to `count` bytes at `offset` into `buffer` and returns how many
// arrived. Fewer than `count` means the data ends there. Called from several
// threads at once.
using ReadAt = std::function<size_t(uint64_t offset, uint8_t* buffer, size_t count)>;

// The bits of the hash that must be zero at a content cut:
// 2^floor(log2(avg_chunk)) - 1, so every avg_chunk in [2^k, 2^(k+1)) acts alike.
// avg_chunk must not be 0.
uint64_t cut_mask(uint64_t avg_chunk);

// How the file is split for the search: segment i is bytes
// [segment_ends[i - 1], segment_ends[i]), the first beginning at 0 and the
// last ending at the file size; `workers` threads search them (0: the calling
// thread does, starting none) with `kernel` (none: the preferred one here).
struct SearchPlan {
    std::vector<uint64_t> segment_ends;
    unsigned int workers = 0;
    std::optional<GearScanKernel> kernel;
    // Per segment (or empty): a segment holding no position the walk will
    // ask about, whose bytes the caller knows are all there, is passed over
    // without a read.
    std::vector<bool> skipped;
};

// Segments of `segment_size` bytes (the last one shorter) up to `file_size`,
// searched by as many workers as the CPUs and segments allow; a file of one
// segment is searched on the calling thread.
SearchPlan default_search_plan(uint64_t file_size, const CpuFacts& cpu, uint64_t segment_size = tuning::search_segment);

// Calls on_cut(offset) for every accepted cut, in increasing order (0 is not a
// cut). `file_size` is the size queried before the scan: the tail rule uses it
// whatever the data turns out to hold, and bytes past it are never read.
// Returns the start of the chunk in progress where the data ended before
// `file_size` (nothing after it is cut), or nothing when all of it was there.
// `poll` runs on the calling thread between segments and while it waits.
// on_clear(position), when given, tells as the walk goes that no cut lies
// after the last one reported up to `position`: the chunk in progress holds
// at least the bytes before it.
std::optional<uint64_t> scan_cut_points(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes,
                                        const SearchPlan& plan, const std::function<void(uint64_t)>& on_cut,
                                        const PollHook& poll = {},
                                        const std::function<void(uint64_t)>& on_clear = {});

class CandidatePipeline;

// scan_cut_points() over candidates that `pipeline` (with `mask` =
// cut_mask(sizes.avg_chunk)) finds; `read` reads what the walk itself tests
// near chunk starts. The caller keeps the pipeline, e.g. to hash in place.
std::optional<uint64_t> walk_cut_points(CandidatePipeline& pipeline, const ReadAt& read, uint64_t file_size,
                                        const ChunkSizes& sizes, const std::function<void(uint64_t)>& on_cut,
                                        const std::function<void(uint64_t)>& on_clear = {});

}  // namespace vornak

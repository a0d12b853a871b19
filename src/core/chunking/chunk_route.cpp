#include "chunking/chunk_route.hpp"

#include <algorithm>

#include "platform/tuning.hpp"

namespace vornak {

// The search over a file in memory is cut into segments: the walk tells the
// prefix hasher where chunks end, and how far the chunk in progress reaches,
// once per segment. Short chunks (hashed in place) end several to a
// megabyte, so their segments are shorter, for the thread to find work while
// the search goes on.

bool reads_whole_file(uint64_t file_size, const ChunkSizes& sizes) {
    // A chunk's hash is one serial chain; hashed beside the search it ends
    // about when hashlib's would, where searching on several threads first
    // would add the search's time to it.
    return file_size <= tuning::search_segment ||
           (file_size <= tuning::in_memory_limit && file_size / 2 <= sizes.max_chunk);
}

bool hashes_in_place(const ChunkSizes& sizes, unsigned int widest_lanes) {
    // A chunk is min_chunk plus, on random data, the mask's span. Fewer
    // chunks than lanes would leave lanes idle, and the lane hasher's full
    // groups outrun the second copy they cost. Asked as
    // min_chunk + mask + 1 <= per_lane, without the sum.
    const uint64_t per_lane = tuning::in_place_segment / std::max(widest_lanes, 1u);
    return sizes.min_chunk <= per_lane && cut_mask(sizes.avg_chunk) < per_lane - sizes.min_chunk;
}

SearchPlan in_memory_search_plan(uint64_t file_size, const ChunkSizes& sizes, unsigned int widest_lanes) {
    SearchPlan plan;
    if (file_size == 0) return plan;
    // file_size < 2 * min_chunk, without the product.
    if (file_size / 2 < sizes.min_chunk) {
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
    const uint64_t segment = hashes_in_place(sizes, widest_lanes) ? tuning::in_memory_short_chunk_segment
                                                                  : tuning::in_memory_segment;
    for (uint64_t end = first_byte; end < last_cut;) {
        end = last_cut - end > segment ? end + segment : last_cut;
        plan.segment_ends.push_back(end);
        plan.skipped.push_back(false);
    }
    plan.segment_ends.push_back(file_size);
    plan.skipped.push_back(true);
    return plan;
}

}  // namespace vornak

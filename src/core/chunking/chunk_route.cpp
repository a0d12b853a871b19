#include "chunking/chunk_route.hpp"

#include <algorithm>

#include "platform/tuning.hpp"

namespace vornak {

bool chunks_fill_lanes(const ChunkSizes& sizes, uint64_t segment_size, unsigned int widest_lanes) {
    // A chunk is min_chunk plus, on random data, the mask's span. Fewer
    // chunks than lanes would leave lanes idle, and the range hasher's full
    // groups outrun the second copy they cost. Asked as
    // min_chunk + mask + 1 <= per_lane, without the sum.
    const uint64_t per_lane = segment_size / std::max(widest_lanes, 1u);
    return sizes.min_chunk <= per_lane && cut_mask(sizes.avg_chunk) < per_lane - sizes.min_chunk;
}

ChunkRouteChoice choose_chunk_route(uint64_t file_size, const ChunkSizes& sizes, unsigned int widest_lanes) {
    const bool short_chunks = chunks_fill_lanes(sizes, tuning::in_place_segment, widest_lanes);
    ChunkRouteChoice choice;
    // A chunk's hash is one serial chain; hashed beside the search it ends
    // about when hashlib's would, where searching on several threads first
    // would add the search's time to it.
    if (file_size <= tuning::search_segment ||
        (file_size <= tuning::in_memory_limit && file_size / 2 <= sizes.max_chunk)) {
        choice.route = ChunkRoute::in_memory;
        // The walk tells the prefix hasher where chunks end once per
        // segment; short chunks end several to a megabyte, so their segments
        // are shorter, for the thread to find work while the search goes on.
        choice.segment_size = short_chunks ? tuning::in_memory_short_chunk_segment : tuning::in_memory_segment;
        // Searched: the positions min_chunk .. file_size - min_chunk.
        const uint64_t searched =
            file_size / 2 < sizes.min_chunk ? 0 : file_size - sizes.min_chunk - (sizes.min_chunk - 1);
        choice.hashed_during_search =
            searched >= (short_chunks ? tuning::prefix_thread_from_short_chunks : tuning::prefix_thread_from);
    } else if (short_chunks) {
        choice.route = ChunkRoute::streamed_in_place;
        choice.segment_size = tuning::in_place_segment;
    } else {
        choice.route = ChunkRoute::streamed_read_again;
        choice.segment_size = tuning::search_segment;
    }
    return choice;
}

SearchPlan in_memory_search_plan(uint64_t file_size, const ChunkSizes& sizes, uint64_t segment_size) {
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
    for (uint64_t end = first_byte; end < last_cut;) {
        end = last_cut - end > segment_size ? end + segment_size : last_cut;
        plan.segment_ends.push_back(end);
        plan.skipped.push_back(false);
    }
    plan.segment_ends.push_back(file_size);
    plan.skipped.push_back(true);
    return plan;
}

}  // namespace vornak

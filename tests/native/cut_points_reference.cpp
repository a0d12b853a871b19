// The cut rules in their plainest form: one pass over every byte, testing each
// one. The parallel scan in cut_points.cpp must give exactly these cut points.

#include <vector>

#include "chunking/gear/gear_table.hpp"
#include "cut_points_reference.hpp"

namespace vornak {

CutScan find_cut_points_reference(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes) {
    const std::array<uint64_t, 256>& gear = gear_table();
    const uint64_t mask = cut_mask(sizes.avg_chunk);
    // Any buffer size gives the same cuts; a small one keeps each call cheap.
    std::vector<uint8_t> buffer(64 * 1024);
    std::vector<uint64_t> cuts{0};
    uint64_t h = 0;
    uint64_t pos = 0;
    uint64_t start = 0;
    for (;;) {
        const size_t count = read(pos, buffer.data(), buffer.size());
        for (size_t i = 0; i < count; ++i) {
            h = (h << 1) + gear[buffer[i]];
            ++pos;
            const uint64_t length = pos - start;
            const bool candidate = length >= sizes.max_chunk || ((h & mask) == 0 && length >= sizes.min_chunk);
            if (candidate && pos < file_size && file_size - pos >= sizes.min_chunk) {
                cuts.push_back(pos);
                start = pos;
                h = 0;
            }
        }
        if (count < buffer.size()) {
            CutScan scan{cuts, std::nullopt};
            if (pos < file_size) scan.truncated_chunk = cuts.back();
            return scan;
        }
    }
}

CutScan find_cut_points(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes, const SearchPlan& plan) {
    CutScan scan;
    scan.cuts.push_back(0);
    scan.truncated_chunk =
        scan_cut_points(read, file_size, sizes, plan, [&scan](uint64_t cut) { scan.cuts.push_back(cut); });
    return scan;
}

}  // namespace vornak

#pragma once
// The cut rules applied naively, every byte in order, for the tests and the
// fuzz target to hold the parallel scan against, and the parallel scan's
// cuts collected the same way.

#include <cstdint>
#include <optional>
#include <vector>

#include "chunking/cut_points.hpp"

namespace vornak {

struct CutScan {
    std::vector<uint64_t> cuts;  // the start offsets of all chunks, beginning with 0
    std::optional<uint64_t> truncated_chunk;  // as scan_cut_points returns it
    bool operator==(const CutScan&) const = default;
};

// The parallel scan's result for `plan`.
CutScan find_cut_points(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes, const SearchPlan& plan);

// Where the data ends before `file_size`, the cuts found up to there and the
// start of the chunk then in progress.
CutScan find_cut_points_reference(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes);

}  // namespace vornak

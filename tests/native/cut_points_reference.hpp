#pragma once
// The cut rules applied naively, every byte in order, for the tests and the
// fuzz target to hold the parallel scan against.

#include <cstdint>
#include <vector>

#include "cut_points.hpp"

namespace vornak {

// Where the data ends before `file_size`, the cuts found up to there and the
// start of the chunk then in progress.
CutScan find_cut_points_reference(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes);

}  // namespace vornak

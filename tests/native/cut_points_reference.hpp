#pragma once
// The cut rules applied naively, every byte in order, for the tests and the
// fuzz target to hold the fast scan against.

#include <cstdint>
#include <vector>

#include "cut_points.hpp"

namespace vornak {

std::vector<uint64_t> find_cut_points_reference(const ReadAt& read, uint64_t file_size, const ChunkSizes& sizes);

}  // namespace vornak

#include "tree_hash.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "file_hash.hpp"
#include "ordered_tasks.hpp"
#include "sha256.hpp"

namespace vornak {

namespace {

// Below this many leaves the file is not split: the canonical hash is returned.
constexpr uint64_t min_leaves = 8;

// Hex SHA-256 of one leaf, read in a single piece. A short read means the file
// changed since its size was taken, which would make the root meaningless.
std::string hash_leaf(const FileAccess& files, const std::string& path, uint64_t offset, uint64_t length) {
    InputFile file = files.open(path);
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(length);
    const size_t got = file.read_at(offset, buffer.get(), length);
    if (file.failed() || got < length)
        throw std::runtime_error("Failed to read chunk at offset " + std::to_string(offset));
    return SHA256::hash_bytes(buffer.get(), length);
}

}  // namespace

std::string hash_file_parallel(const std::string& path, unsigned int chunk_size, int num_threads,
                               const FileAccess& files) {
    require_existing(path);
    // A zero leaf length would let every file past the small-file test and
    // then divide by zero when counting leaves.
    if (chunk_size == 0) throw std::runtime_error("Invalid chunk size: must be greater than 0");

    const uint64_t file_size = files.file_size(path);
    const uint64_t leaf_size = chunk_size;
    if (file_size < min_leaves * leaf_size) return hash_file_sequential(path);

    const unsigned int workers =
        num_threads > 0 ? static_cast<unsigned int>(num_threads) : std::thread::hardware_concurrency();
    OrderedTasks<std::string> leaves(workers);

    // Written without (size + leaf - 1) so that no size can overflow.
    const uint64_t leaf_count = file_size / leaf_size + (file_size % leaf_size != 0);
    for (uint64_t i = 0; i < leaf_count; ++i) {
        const uint64_t offset = i * leaf_size;
        const uint64_t length = std::min(leaf_size, file_size - offset);
        // `files` outlives the tasks: the pool is drained before this call returns.
        leaves.submit([&files, path, offset, length] { return hash_leaf(files, path, offset, length); });
    }

    std::string root_input;
    root_input.reserve(leaf_count * 64);
    for (const std::string& digest : leaves.collect()) root_input += digest;
    return SHA256::hash_bytes(root_input);
}

}  // namespace vornak

#include "hashing/tree_hash.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "hashing/file_hash.hpp"
#include "hashing/range_hasher.hpp"
#include "platform/tuning.hpp"
#include "sha256/sha256.hpp"

namespace vornak {

namespace {

// Below this many leaves the file is not split: the canonical hash is returned.
constexpr uint64_t min_leaves = 8;

}  // namespace

std::string hash_file_parallel(const std::string& path, unsigned int chunk_size, int num_threads,
                               const FileAccess& files, const PollHook& poll, const CpuFacts& cpu) {
    require_existing(path);
    // A zero leaf length would let every file past the small-file test and
    // then divide by zero when counting leaves.
    if (chunk_size == 0) throw std::runtime_error("Invalid chunk size: must be greater than 0");
    const OpenedFile opened = open_regular_file(path, files);
    const InputFile& file = opened.file;
    const uint64_t file_size = opened.size;
    const uint64_t leaf_size = chunk_size;
    if (file_size < min_leaves * leaf_size) return hash_open_file(file, poll);

    // Written without (size + leaf - 1) so that no size can overflow.
    const uint64_t leaf_count = file_size / leaf_size + (file_size % leaf_size != 0);
    const auto failure = [](uint64_t offset) { return "Failed to read chunk at offset " + std::to_string(offset); };
    const unsigned int workers = workers_for_ranges(cpu, leaf_count, file_size, num_threads);
    // The root takes the leaf digests as they come, in leaf order: no list of them is kept.
    SHA256 root;
    const auto leaf = [&](uint64_t i) {
        return ByteRange{i * leaf_size, std::min(leaf_size, file_size - i * leaf_size)};
    };
    const bool in_spans = leaf_size <= tuning::longest_span_range;
    const uint64_t per_span = std::min(tuning::span_bytes / leaf_size, most_span_ranges);
    // Short leaves go many to a span; their hex digests are written on the
    // workers, and the root takes them in order.
    const RangeSpans spans{
        leaf,
        [](const Sha256Digest* digests, uint64_t count, std::vector<char>& hex) {
            hex.resize(static_cast<size_t>(count * 64));
            for (uint64_t k = 0; k < count; ++k) SHA256::write_hex(digests[k].data(), &hex[k * 64]);
        },
        [&root](uint64_t, uint64_t count, const std::vector<char>& hex) {
            root.update(reinterpret_cast<const uint8_t*>(hex.data()), static_cast<size_t>(count * 64));
        },
        std::min(per_span * leaf_size, file_size)};
    const uint64_t jobs = in_spans ? leaf_count / per_span + (leaf_count % per_span != 0) : leaf_count;
    RangeHasher leaves(
        file, workers, jobs,
        [&root](uint64_t, const ByteRange&, const uint8_t digest[32]) {
            char hex[64];
            SHA256::write_hex(digest, hex);
            root.update(reinterpret_cast<const uint8_t*>(hex), sizeof hex);
        },
        [&failure](uint64_t, const ByteRange& failed) { return failure(failed.offset); }, poll, cpu.plan(), &spans);
    for (uint64_t first = 0; first < leaf_count;) {
        if (!in_spans) {
            leaves.add(leaf(first++));
            continue;
        }
        const uint64_t count = std::min(per_span, leaf_count - first), offset = first * leaf_size;
        leaves.add_span({offset, std::min(count * leaf_size, file_size - offset)}, count);
        first += count;
    }
    leaves.finish();
    return root.hexdigest();
}

}  // namespace vornak

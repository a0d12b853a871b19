#include "tree_hash.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "file_hash.hpp"
#include "range_hasher.hpp"
#include "range_spans.hpp"
#include "sha256.hpp"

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
    if (leaf_size <= longest_span_range) {
        // Spans of whole leaves, enough for every lane, within the span bounds.
        const uint64_t per_span =
            std::clamp<uint64_t>(span_bytes / leaf_size, cpu.plan().widest.lanes, most_span_ranges);
        const auto leaf = [&](uint64_t i) {
            return ByteRange{i * leaf_size, std::min(leaf_size, file_size - i * leaf_size)};
        };
        const SpanLayout layout{
            leaf_count / per_span + (leaf_count % per_span != 0),
            [&](uint64_t s) {
                const uint64_t first = s * per_span, count = std::min(per_span, leaf_count - first);
                const uint64_t offset = first * leaf_size;
                return RangeSpan{first, count, {offset, std::min(count * leaf_size, file_size - offset)}};
            },
            leaf, per_span, std::min(per_span * leaf_size, file_size)};
        // The hex digests are written on the workers; the root takes them in order.
        const std::optional<uint64_t> failed = hash_range_spans(
            file, layout, workers,
            [](const Sha256Digest* digests, uint64_t count, std::vector<char>& hex) {
                hex.resize(static_cast<size_t>(count * 64));
                for (uint64_t k = 0; k < count; ++k) SHA256::write_hex(digests[k].data(), &hex[k * 64]);
            },
            [&root](uint64_t, uint64_t count, const std::vector<char>& hex) {
                root.update(reinterpret_cast<const uint8_t*>(hex.data()), static_cast<size_t>(count * 64));
            },
            poll, cpu.plan());
        if (failed) throw std::runtime_error(failure(*failed * leaf_size));
        return root.hexdigest();
    }
    RangeHasher leaves(
        file, workers, leaf_count,
        [&root](uint64_t, const ByteRange&, const uint8_t digest[32]) {
            char hex[64];
            SHA256::write_hex(digest, hex);
            root.update(reinterpret_cast<const uint8_t*>(hex), sizeof hex);
        },
        [&failure](uint64_t, const ByteRange& leaf) { return failure(leaf.offset); }, poll, cpu.plan());
    for (uint64_t i = 0; i < leaf_count; ++i) {
        const uint64_t offset = i * leaf_size;
        leaves.add({offset, std::min(leaf_size, file_size - offset)});
    }
    leaves.finish();
    return root.hexdigest();
}

}  // namespace vornak

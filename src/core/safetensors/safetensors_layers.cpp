#include "safetensors/safetensors_layers.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hashing/range_hasher.hpp"
#include "platform/tuning.hpp"
#include "safetensors/message_text.hpp"
#include "safetensors/safetensors_header.hpp"
#include "sha256/sha256.hpp"

namespace vornak {

namespace {

// How many layers from `first` on (the table is in offset order) go in one
// span: a run of consecutive short layers whose bytes fit a span, read once
// and hashed side by side, or 1. A short layer alone among long ones (a norm
// between two matrices) gains nothing from a span of its own: it shares the
// lanes with the long ones. Sets `bytes` to what the span reads.
uint64_t layers_in_span(const std::vector<LayerSpec>& table, uint64_t first, ByteRange& bytes) {
    const auto is_short = [](const LayerSpec& layer) { return layer.size <= tuning::longest_span_range; };
    bytes = {table[first].offset, table[first].size};
    if (!is_short(table[first])) return 1;
    uint64_t count = 0, end = table[first].offset;
    for (uint64_t i = first; i < table.size() && is_short(table[i]) && count < most_span_ranges; ++i, ++count) {
        // Overlapping layers may end before those ahead of them.
        const uint64_t layer_end = std::max(end, table[i].offset + table[i].size);
        if (count > 0 && layer_end - bytes.offset > tuning::span_bytes) break;
        end = layer_end;
    }
    bytes.length = end - bytes.offset;
    return count;
}

}  // namespace

std::vector<LayerResult> split_and_hash_safetensors_with(const std::string& path, std::optional<unsigned int> workers,
                                                         const FileAccess& files, const PollHook& poll,
                                                         const CpuFacts& cpu) {
    require_existing(path);
    require_length_prefix(regular_file_size(path), path);
    // The header and every tensor are read from this one open file, so a file
    // renamed over the path meanwhile cannot mix into the result.
    const InputFile file = files.open(path);
    std::vector<LayerSpec> table = read_layer_table(file, files.size(file), path);
    const auto truncated = [&](uint64_t index) {
        return "Truncated read for layer '" + escaped_for_message(table[index].name) + "' in " + path;
    };
    std::vector<Sha256Digest> digests(table.size());
    uint64_t bytes = 0;
    for (const LayerSpec& layer : table) bytes += layer.size;
    // Every layer is range i of the hasher, in table order: the call reports
    // the first failure in that order.
    const RangeSpans spans{
        [&table](uint64_t i) { return ByteRange{table[i].offset, table[i].size}; },
        [](const Sha256Digest* span_digests, uint64_t count, std::vector<char>& out) {
            const char* raw = reinterpret_cast<const char*>(span_digests);
            out.assign(raw, raw + count * sizeof(Sha256Digest));
        },
        [&digests](uint64_t first, uint64_t count, const std::vector<char>& encoded) {
            std::copy_n(encoded.begin(), count * sizeof(Sha256Digest), reinterpret_cast<char*>(digests[first].data()));
        },
        tuning::span_bytes};
    std::vector<std::pair<ByteRange, uint64_t>> jobs;  // bytes, and layers in a span (0: one alone)
    for (uint64_t i = 0; i < table.size();) {
        ByteRange span;
        const uint64_t count = layers_in_span(table, i, span);
        jobs.emplace_back(span, count > 1 ? count : 0);
        i += count;
    }
    RangeHasher hasher(
        file, workers ? *workers : workers_for_ranges(cpu, table.size(), bytes), jobs.size(),
        [&digests](uint64_t i, const ByteRange&, const uint8_t digest[32]) { std::memcpy(digests[i].data(), digest, 32); },
        [&truncated](uint64_t i, const ByteRange&) { return truncated(i); }, poll, cpu.plan(), &spans);
    for (const auto& [span, count] : jobs) {
        if (count > 0) hasher.add_span(span, count);
        else hasher.add(span);
    }
    hasher.finish();

    std::vector<LayerResult> layers;
    layers.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i)
        layers.push_back(
            {std::move(table[i].name), SHA256::toString(digests[i].data()), table[i].size, table[i].offset});
    return layers;
}

std::vector<LayerResult> split_and_hash_safetensors(const std::string& path, const FileAccess& files,
                                                    const PollHook& poll, const CpuFacts& cpu) {
    return split_and_hash_safetensors_with(path, std::nullopt, files, poll, cpu);
}

}  // namespace vornak

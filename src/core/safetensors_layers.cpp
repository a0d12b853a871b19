#include "safetensors_layers.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "range_hasher.hpp"
#include "message_text.hpp"
#include "range_spans.hpp"
#include "safetensors_header.hpp"
#include "sha256.hpp"

namespace vornak {

namespace {

// Runs of two or more consecutive short layers (the table is in offset
// order) whose bytes fit a span, each read once and hashed side by side. A
// short layer alone among long ones (a norm between two matrices) gains
// nothing from a span of its own: it shares the lanes with the long ones.
std::vector<RangeSpan> short_layer_spans(const std::vector<LayerSpec>& table) {
    std::vector<RangeSpan> spans;
    const auto is_short = [](const LayerSpec& layer) { return layer.size <= longest_span_range; };
    for (uint64_t i = 0; i < table.size();) {
        if (!is_short(table[i])) {
            ++i;
            continue;
        }
        RangeSpan span{i, 0, {table[i].offset, 0}};
        uint64_t end = table[i].offset;
        for (; i < table.size() && is_short(table[i]) && span.count < most_span_ranges; ++i) {
            // Overlapping layers may end before those ahead of them.
            const uint64_t layer_end = std::max(end, table[i].offset + table[i].size);
            if (span.count > 0 && layer_end - span.bytes.offset > span_bytes) break;
            end = layer_end;
            ++span.count;
        }
        span.bytes.length = end - span.bytes.offset;
        if (span.count > 1) spans.push_back(span);
    }
    return spans;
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

    // Short layers first, span by span: a read and a handover each would
    // cost more than hashing them.
    const std::vector<RangeSpan> spans = short_layer_spans(table);
    std::vector<bool> in_span(table.size());
    uint64_t span_bytes_read = 0, most_bytes = 0, most_ranges = 0;
    for (const RangeSpan& span : spans) {
        std::fill_n(in_span.begin() + static_cast<std::ptrdiff_t>(span.first), span.count, true);
        span_bytes_read += span.bytes.length;
        most_bytes = std::max(most_bytes, span.bytes.length);
        most_ranges = std::max(most_ranges, span.count);
    }
    const SpanLayout layout{spans.size(), [&](uint64_t s) { return spans[s]; },
                            [&](uint64_t i) { return ByteRange{table[i].offset, table[i].size}; }, most_ranges,
                            most_bytes};
    const std::optional<uint64_t> short_failed = hash_range_spans(
        file, layout, workers ? *workers : workers_for_ranges(cpu, spans.size(), span_bytes_read),
        // Copies of none are fine here: a span can end before its first range.
        [](const Sha256Digest* span_digests, uint64_t count, std::vector<char>& out) {
            const char* raw = reinterpret_cast<const char*>(span_digests);
            out.assign(raw, raw + count * sizeof(Sha256Digest));
        },
        [&digests](uint64_t first, uint64_t count, const std::vector<char>& encoded) {
            std::copy_n(encoded.begin(), count * sizeof(Sha256Digest), reinterpret_cast<char*>(digests[first].data()));
        },
        poll, cpu.plan());

    // Then the others through the lanes, those before a short one that
    // failed: the call reports the first failure in table order.
    const uint64_t last = short_failed ? *short_failed : table.size();
    std::vector<uint64_t> lane_layers;
    uint64_t lane_bytes = 0;
    for (uint64_t i = 0; i < last; ++i)
        if (!in_span[i]) {
            lane_layers.push_back(i);
            lane_bytes += table[i].size;
        }
    if (!lane_layers.empty()) {
        size_t emitted = 0;
        RangeHasher hasher(
            file, workers ? *workers : workers_for_ranges(cpu, lane_layers.size(), lane_bytes), lane_layers.size(),
            [&](uint64_t, const ByteRange&, const uint8_t digest[32]) {
                std::memcpy(digests[lane_layers[emitted++]].data(), digest, 32);
            },
            [&](uint64_t index, const ByteRange&) { return truncated(lane_layers[index]); }, poll, cpu.plan());
        for (const uint64_t i : lane_layers) hasher.add({table[i].offset, table[i].size});
        hasher.finish();
    }
    if (short_failed) throw std::runtime_error(truncated(*short_failed));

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

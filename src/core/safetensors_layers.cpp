#include "safetensors_layers.hpp"

#include <cstring>
#include <stdexcept>

#include "lane_hasher.hpp"
#include "memory_range_hash.hpp"
#include "message_text.hpp"
#include "safetensors_header.hpp"
#include "sha256.hpp"

namespace vornak {

std::vector<LayerResult> split_and_hash_safetensors_with(const std::string& path, std::optional<unsigned int> workers,
                                                         const FileAccess& files, const PollHook& poll,
                                                         const CpuFacts& cpu) {
    require_existing(path);
    require_length_prefix(regular_file_size(path), path);
    // The header and every tensor are read from this one open file, so a file
    // renamed over the path meanwhile cannot mix into the result.
    const InputFile file = files.open(path);
    std::vector<LayerSpec> table = read_layer_table(file, files.size(file), path);

    uint64_t total_bytes = 0;
    for (const LayerSpec& layer : table) total_bytes += layer.size;
    // The sink runs on the hashing threads: it keeps the 32 bytes, and the
    // results are built once the workers are done.
    std::vector<Sha256Digest> digests;
    digests.reserve(table.size());
    LaneHasher hasher(
        file, workers ? *workers : workers_for_ranges(cpu, table.size(), total_bytes), table.size(),
        [&digests](uint64_t, const ByteRange&, const uint8_t digest[32]) {
            std::memcpy(digests.emplace_back().data(), digest, 32);
        },
        [&](uint64_t index, const ByteRange&) {
            return "Truncated read for layer '" + escaped_for_message(table[index].name) + "' in " + path;
        },
        poll, cpu.plan());
    for (const LayerSpec& layer : table) hasher.add({layer.offset, layer.size});
    hasher.finish();
    std::vector<LayerResult> layers;
    layers.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i)
        layers.push_back({std::move(table[i].name), SHA256::toString(digests[i].data()), table[i].size, table[i].offset});
    return layers;
}

std::vector<LayerResult> split_and_hash_safetensors(const std::string& path, const FileAccess& files,
                                                    const PollHook& poll, const CpuFacts& cpu) {
    return split_and_hash_safetensors_with(path, std::nullopt, files, poll, cpu);
}

}  // namespace vornak

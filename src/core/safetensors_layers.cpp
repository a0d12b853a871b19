#include "safetensors_layers.hpp"

#include <stdexcept>

#include "lane_hasher.hpp"
#include "message_text.hpp"
#include "safetensors_header.hpp"
#include "sha256.hpp"
#include "worker_count.hpp"

namespace vornak {

std::vector<LayerResult> split_and_hash_safetensors_with(const std::string& path, std::optional<unsigned int> workers,
                                                         const FileAccess& files, const PollHook& poll) {
    require_existing(path);
    require_length_prefix(regular_file_size(path), path);
    // The header and every tensor are read from this one open file, so a file
    // renamed over the path meanwhile cannot mix into the result.
    const InputFile file = files.open(path);
    const std::vector<LayerSpec> table = read_layer_table(file, files.size(file), path);

    uint64_t total_bytes = 0;
    for (const LayerSpec& layer : table) total_bytes += layer.size;
    std::vector<LayerResult> layers;
    layers.reserve(table.size());
    LaneHasher hasher(
        file, workers ? *workers : worker_count(LaneHasher::useful_workers(table.size(), total_bytes), 0), table.size(),
        [&](uint64_t index, const ByteRange& range, const uint8_t digest[32]) {
            layers.push_back({table[index].name, SHA256::toString(digest), range.length, range.offset});
        },
        [&](uint64_t index, const ByteRange&) {
            return "Truncated read for layer '" + escaped_for_message(table[index].name) + "' in " + path;
        },
        poll);
    for (const LayerSpec& layer : table) hasher.add({layer.offset, layer.size});
    hasher.finish();
    return layers;
}

std::vector<LayerResult> split_and_hash_safetensors(const std::string& path, const FileAccess& files,
                                                    const PollHook& poll) {
    return split_and_hash_safetensors_with(path, std::nullopt, files, poll);
}

}  // namespace vornak

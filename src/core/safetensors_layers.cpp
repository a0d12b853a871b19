#include "safetensors_layers.hpp"

#include <algorithm>
#include <stdexcept>

#include "lane_hasher.hpp"
#include "message_text.hpp"
#include "safetensors_header.hpp"
#include "sha256.hpp"
#include "worker_count.hpp"

namespace vornak {

namespace {

// The table arrives sorted by offset alone, so ranges that share an offset
// (zero-length tensors, mostly) could come out in any order, and two builds
// could write different manifests for one file. Ordering each such run by
// name gives what a stable sort over the name-ordered entries gives: tensor
// names are unique, and the header entry alone has offset 0.
void order_equal_offsets_by_name(std::vector<LayerSpec>& table) {
    for (auto run = table.begin(); run != table.end();) {
        const auto end = std::find_if(run, table.end(), [&](const LayerSpec& l) { return l.offset != run->offset; });
        if (end - run > 1)
            std::sort(run, end, [](const LayerSpec& a, const LayerSpec& b) { return a.name < b.name; });
        run = end;
    }
}

}  // namespace

std::vector<LayerResult> split_and_hash_safetensors_with(const std::string& path, std::optional<unsigned int> workers,
                                                         const FileAccess& files, const PollHook& poll) {
    require_existing(path);
    require_length_prefix(regular_file_size(path), path);
    // The header and every tensor are read from this one open file, so a file
    // renamed over the path meanwhile cannot mix into the result.
    const InputFile file = files.open(path);
    std::vector<LayerSpec> table = read_layer_table(file, files.size(file), path);
    order_equal_offsets_by_name(table);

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
            return "Truncated read for layer '" + quoted_in_message(table[index].name) + "' in " + path;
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

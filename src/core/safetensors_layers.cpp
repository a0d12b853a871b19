#include "safetensors_layers.hpp"

#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "message_text.hpp"
#include "ordered_tasks.hpp"
#include "range_hash.hpp"

namespace vornak {

namespace {

// Runs on a worker: its own file handle, buffer and engine, so tasks share nothing.
LayerResult hash_layer(const std::string& path, const LayerSpec& layer, const FileAccess& files) {
    InputFile file = files.open(path);
    std::optional<std::string> digest = hash_file_range(file, layer.offset, layer.size);
    // The file is shorter than when its size was checked.
    if (!digest) throw std::runtime_error("Truncated read for layer '" + quoted_in_message(layer.name) + "' in " + path);
    return LayerResult{layer.name, std::move(*digest), layer.size, layer.offset};
}

}  // namespace

std::vector<LayerResult> split_and_hash_safetensors(const std::string& path, const FileAccess& files) {
    const std::vector<LayerSpec> table = read_layer_table(path, files);

    // `files` outlives the tasks: the pool drains and joins before this returns or throws.
    OrderedTasks<LayerResult> tasks(std::thread::hardware_concurrency());
    for (const LayerSpec& layer : table)
        tasks.submit([path, layer, &files] { return hash_layer(path, layer, files); });
    return tasks.collect();
}

}  // namespace vornak

#include "safetensors_layers.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ordered_tasks.hpp"
#include "safetensors_header.hpp"
#include "sha256.hpp"

namespace vornak {

namespace {

constexpr uint64_t read_piece_size = 8 * 1024 * 1024;

// Runs on a worker: its own file handle, buffer and engine, so tasks share nothing.
LayerResult hash_layer(const std::string& path, const LayerSpec& layer, const FileAccess& files) {
    InputFile file = files.open(path);
    SHA256 engine;
    // Small tensors are the common case; they need no full-size buffer.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(std::min(layer.size, read_piece_size));
    uint64_t done = 0;
    while (done < layer.size) {
        const size_t wanted = static_cast<size_t>(std::min(layer.size - done, read_piece_size));
        const size_t n = file.read_at(layer.offset + done, buffer.get(), wanted);
        // The file is shorter than when its size was checked.
        if (n == 0) throw std::runtime_error("Truncated read for layer '" + layer.name + "' in " + path);
        engine.update(buffer.get(), n);
        done += n;
    }
    return LayerResult{layer.name, engine.hexdigest(), layer.size, layer.offset};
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

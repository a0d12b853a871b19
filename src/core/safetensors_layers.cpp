#include "safetensors_layers.hpp"

#include <stdexcept>

namespace vornak {

std::vector<LayerResult> split_and_hash_safetensors(const std::string&, const FileAccess&) {
    throw std::logic_error("split_and_hash_safetensors: not implemented yet");
}

}  // namespace vornak

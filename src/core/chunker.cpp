#include "chunker.hpp"

#include <stdexcept>

namespace vornak {

std::vector<ChunkResult> chunk_and_hash_file(const std::string&, uint64_t, uint64_t, uint64_t,
                                             const FileAccess&) {
    throw std::logic_error("chunk_and_hash_file: not implemented yet");
}

}  // namespace vornak

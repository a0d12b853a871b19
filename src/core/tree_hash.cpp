#include "tree_hash.hpp"

#include <stdexcept>

namespace vornak {

std::string hash_file_parallel(const std::string&, unsigned int, int, const FileAccess&) {
    throw std::logic_error("hash_file_parallel: not implemented yet");
}

}  // namespace vornak

#include "file_metadata.hpp"

#include <stdexcept>

namespace vornak {

FileMetadata get_file_metadata(const std::string&) {
    throw std::logic_error("get_file_metadata: not implemented yet");
}

bool compare_metadata(const std::string&, uint64_t, int64_t) {
    throw std::logic_error("compare_metadata: not implemented yet");
}

}  // namespace vornak

#pragma once

#include <cstdint>

namespace vornak {

// Bytes [offset, offset + length) of a file or buffer.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

}  // namespace vornak

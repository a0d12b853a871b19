// The fast cut-point scan must agree exactly with the byte-by-byte reference
// on any data, any chunk sizes, and a declared size that may exceed the data
// (a file that shrank after its size was taken). The lane search it uses is
// also held against rolling byte by byte with lane blocks of any length.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "content_cut_search.hpp"
#include "cut_points.hpp"
#include "cut_points_reference.hpp"
#include "gear_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    auto u16 = [&](size_t i) { return uint64_t(data[i]) | uint64_t(data[i + 1]) << 8; };
    vornak::ChunkSizes sizes;
    sizes.min_chunk = 1 + u16(0) % 300;  // both sides of the 64-byte hash window
    sizes.avg_chunk = sizes.min_chunk + u16(2) % 700;
    sizes.max_chunk = sizes.avg_chunk + u16(4) % 2000;
    const uint8_t flags = data[6];
    const uint8_t* body = data + 7;
    const size_t length = size - 7;
    const uint64_t file_size = (flags & 1) ? length + flags : length;

    const vornak::ReadAt read = [&](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
        if (offset >= length) return 0;
        const size_t n = std::min<uint64_t>(count, length - offset);
        std::memcpy(buffer, body + offset, n);
        return n;
    };
    if (vornak::find_cut_points(read, file_size, sizes) != vornak::find_cut_points_reference(read, file_size, sizes))
        __builtin_trap();

    const uint64_t mask = vornak::cut_mask(sizes.avg_chunk);
    const vornak::ContentCutSearch search(mask, vornak::min_search_block + flags);
    uint64_t h = 0;
    const size_t hit = search.find({body, length}, h);
    uint64_t rolled = 0;
    size_t expected = 0;
    for (; expected < length; ++expected) {
        rolled = (rolled << 1) + vornak::gear_table()[body[expected]];
        if ((rolled & mask) == 0) break;
    }
    if (hit != expected || (hit == length && (h & mask) != (rolled & mask))) __builtin_trap();
    return 0;
}

#include <algorithm>
#include <bit>

#include "chunking/gear/gear_scan.hpp"
#include "chunking/gear/gear_table.hpp"

namespace vornak {

namespace {

constexpr size_t lanes = 4;

}  // namespace

// The hash is one serial chain, so four lanes roll four consecutive stretches
// side by side, each starting 63 bytes before its stretch (the k masked bits
// then hold only bytes of the stretch's own window). Only the k masked bits
// are kept, in the top of the word, so the content test is a test for zero:
// a branch almost never taken.
void gear_scan_portable(const uint8_t* bytes, size_t words, uint64_t mask, uint64_t* marks) {
    std::fill(marks, marks + words, 0);
    const unsigned k = static_cast<unsigned>(std::countr_one(mask));
    if (k == 0) {
        std::fill(marks, marks + words, ~uint64_t{0});
        return;
    }
    const std::array<uint64_t, 256>& gear = gear_table();
    uint64_t top_gear[256];
    for (size_t b = 0; b < 256; ++b) top_gear[b] = gear[b] << (64 - k);
    const auto mark = [marks](size_t i) { marks[i / 64] |= uint64_t{1} << (i % 64); };

    const size_t stretch = words / lanes * 64;
    uint64_t top[lanes];
    for (size_t lane = 0; lane < lanes; ++lane) {
        top[lane] = 0;
        for (const uint8_t* b = bytes + lane * stretch - 63; b < bytes + lane * stretch; ++b)
            top[lane] = (top[lane] << 1) + top_gear[*b];
    }
    const uint8_t* in[lanes] = {bytes, bytes + stretch, bytes + 2 * stretch, bytes + 3 * stretch};
    for (size_t i = 0; i < stretch; ++i) {
        for (size_t lane = 0; lane < lanes; ++lane) top[lane] = (top[lane] << 1) + top_gear[in[lane][i]];
        // One well-predicted branch per lane costs less than combining the tests.
        if (top[0] == 0) [[unlikely]] mark(i);
        if (top[1] == 0) [[unlikely]] mark(stretch + i);
        if (top[2] == 0) [[unlikely]] mark(2 * stretch + i);
        if (top[3] == 0) [[unlikely]] mark(3 * stretch + i);
    }
    // The words left over go to the last lane, which ends just before them.
    uint64_t last = top[lanes - 1];
    for (size_t i = lanes * stretch; i < 64 * words; ++i) {
        last = (last << 1) + top_gear[bytes[i]];
        if (last == 0) mark(i);
    }
}

}  // namespace vornak

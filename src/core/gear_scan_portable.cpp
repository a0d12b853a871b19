#include "gear_scan.hpp"
#include "gear_table.hpp"

namespace vornak {

// Only the low 8 bits are kept, so rolling an 8-bit state is exact: older
// bytes shift out of it just as they shift out of the low byte of the hash.
void gear_scan_portable(const uint8_t* bytes, size_t words, uint8_t byte_mask, uint64_t* masks) {
    const uint8_t* low = gear_low_bytes().data();
    uint8_t h = 0;
    for (size_t back = 7; back > 0; --back) h = uint8_t((h << 1) + low[*(bytes - back)]);
    for (size_t w = 0; w < words; ++w) {
        uint64_t mask = 0;
        for (unsigned i = 0; i < 64; ++i) {
            h = uint8_t((h << 1) + low[bytes[64 * w + i]]);
            mask |= uint64_t((h & byte_mask) == 0) << i;
        }
        masks[w] = mask;
    }
}

}  // namespace vornak

#pragma once
// Another machine's hashing plan on this one: a multi-message kernel of N
// lanes that compresses each lane through the portable kernel, at the
// nominal rate of a real kernel of that width, so that every choice made by
// lane count (routes, segments, workers) can be tested on any processor.

#include "sha256/sha256_kernels.hpp"

namespace vornak_test {

template <unsigned int Lanes>
void compress_lanes_one_by_one(uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
    for (unsigned int i = 0; i < Lanes; ++i) vornak::sha256_compress_portable(states[i], data[i], blocks);
}

// A plan whose widest kernel has `lanes` lanes: 1, 2, 8 or 16.
inline vornak::Sha256Plan plan_with_lanes(unsigned int lanes) {
    switch (lanes) {
        case 1:
            return vornak::sha256_plan_with_only({"x1 stand-in", 1, compress_lanes_one_by_one<1>, true, 1750});
        case 2:
            return vornak::sha256_plan_with_only({"x2 stand-in", 2, compress_lanes_one_by_one<2>, true, 2190});
        case 8:
            return vornak::sha256_plan_with_only({"x8 stand-in", 8, compress_lanes_one_by_one<8>, true, 1540});
        default:
            return vornak::sha256_plan_with_only({"x16 stand-in", 16, compress_lanes_one_by_one<16>, true, 3670});
    }
}

}  // namespace vornak_test

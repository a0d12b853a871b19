#pragma once
// Advances several messages together through the multi-message kernel that
// the SHA-256 plan gives for their count. A kernel narrower than the count
// runs once per group of its width; the idle lanes of the last group
// compress a busy lane's data into scratch states.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "sha256_kernels.hpp"

namespace vornak {

class LaneCompressor {
public:
    // `plan` must outlive the compressor.
    explicit LaneCompressor(const Sha256Plan& plan)
        : plan_(plan),
          scratch_states_(8 * plan.widest.lanes),
          states_(plan.widest.lanes),
          data_(plan.widest.lanes) {}

    // Message i (of 1 to plan.widest.lanes) consumes `blocks` whole 64-byte
    // blocks from data[i] into the chaining value states[i].
    void compress(std::span<uint32_t* const> states, std::span<const uint8_t* const> data, size_t blocks) {
        const size_t count = states.size();
        const Sha256MultiKernel& kernel = plan_.by_width[count];
        for (size_t first = 0; first < count; first += kernel.lanes) {
            const size_t width = std::min<size_t>(count - first, kernel.lanes);
            for (unsigned int i = 0; i < kernel.lanes; ++i) {
                const size_t lane = first + std::min<size_t>(i, width - 1);
                states_[i] = i < width ? states[lane] : &scratch_states_[8 * i];
                data_[i] = data[lane];
            }
            kernel.compress(states_.data(), data_.data(), blocks);
        }
    }

private:
    const Sha256Plan& plan_;
    std::vector<uint32_t> scratch_states_;
    std::vector<uint32_t*> states_;
    std::vector<const uint8_t*> data_;
};

}  // namespace vornak

#pragma once
// Helpers of the kernel tests: random data, kernels by name, and whole
// messages hashed through a multi-message kernel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sha256/sha256.hpp"
#include "sha256/sha256_kernels.hpp"

namespace vornak {
// Names the kernel in test output instead of dumping its bytes.
inline void PrintTo(const Sha256Kernel& k, std::ostream* os) { *os << k.name; }
inline void PrintTo(const Sha256MultiKernel& k, std::ostream* os) { *os << k.name; }
}  // namespace vornak

namespace vornak_test {

inline std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Test names from the kernel names.
template <class Kernel>
std::string kernel_param_name(const testing::TestParamInfo<Kernel>& info) {
    return info.param.name;
}

// The message with its SHA-256 padding: 0x80, zeros, the bit length.
inline std::vector<uint8_t> padded(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> out = message;
    out.push_back(0x80);
    while (out.size() % 64 != 56) out.push_back(0);
    const uint64_t bits = uint64_t(message.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(uint8_t(bits >> shift));
    return out;
}

inline std::string hex_of_state(const uint32_t state[8]) {
    uint8_t digest[32];
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) digest[4 * i + b] = uint8_t(state[i] >> (24 - 8 * b));
    return vornak::SHA256::toString(digest);
}

// Hex digests of `messages`, hashed through `kernel` the way a lane scheduler
// would: every lane takes the next message as soon as its last one ends, and
// each call advances all lanes by a short random count of blocks no longer
// than any lane has left, so lanes sit at different blocks of different
// messages. Lanes with no message left run over scratch data.
inline std::vector<std::string> hash_through_lanes(const vornak::Sha256MultiKernel& kernel,
                                                   const std::vector<std::vector<uint8_t>>& messages,
                                                   std::mt19937& rng) {
    struct Lane {
        size_t message = SIZE_MAX;
        std::vector<uint8_t> blocks;
        size_t done = 0;  // blocks consumed
        uint32_t state[8];
    };
    std::vector<Lane> lanes(kernel.lanes);
    std::vector<std::string> digests(messages.size());
    std::vector<uint8_t> scratch;
    size_t next = 0;
    for (;;) {
        size_t step = 1 + rng() % 5;
        bool busy = false;
        for (Lane& lane : lanes) {
            if (lane.message == SIZE_MAX && next < messages.size()) {
                lane.message = next++;
                lane.blocks = padded(messages[lane.message]);
                lane.done = 0;
                std::memcpy(lane.state, vornak::SHA256::initial_state, sizeof lane.state);
            }
            if (lane.message != SIZE_MAX) {
                busy = true;
                step = std::min(step, lane.blocks.size() / 64 - lane.done);
            }
        }
        if (!busy) return digests;
        scratch.assign(64 * step, 0x5a);
        std::vector<uint32_t*> states;
        std::vector<const uint8_t*> data;
        uint32_t idle_state[8] = {};
        for (Lane& lane : lanes) {
            const bool active = lane.message != SIZE_MAX;
            states.push_back(active ? lane.state : idle_state);
            data.push_back(active ? lane.blocks.data() + 64 * lane.done : scratch.data());
        }
        kernel.compress(states.data(), data.data(), step);
        for (Lane& lane : lanes) {
            if (lane.message == SIZE_MAX) continue;
            lane.done += step;
            if (lane.done == lane.blocks.size() / 64) {
                digests[lane.message] = hex_of_state(lane.state);
                lane.message = SIZE_MAX;
            }
        }
    }
}

}  // namespace vornak_test

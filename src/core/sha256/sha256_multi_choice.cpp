// Choosing among multi-message kernels by measurement: which one is fastest
// depends on the processor's vector width, clock behaviour and SHA-extension
// latency, which no feature flag tells. Every kernel computes the same result,
// so the choice only affects speed.

#include <algorithm>
#include <chrono>
#include <vector>

#include "sha256_kernels.hpp"

namespace vornak {

namespace {

// Seconds for one call advancing every lane of `kernel` over `buffer`.
double time_one_call(const Sha256MultiKernel& kernel, const std::vector<uint8_t>& buffer, size_t bytes_per_lane) {
    std::vector<uint32_t> words(8 * size_t(kernel.lanes), 0x6a09e667);
    std::vector<uint32_t*> states(kernel.lanes);
    std::vector<const uint8_t*> data(kernel.lanes);
    for (unsigned int i = 0; i < kernel.lanes; ++i) {
        states[i] = words.data() + 8 * size_t(i);
        data[i] = buffer.data() + bytes_per_lane * i;
    }
    const auto start = std::chrono::steady_clock::now();
    kernel.compress(states.data(), data.data(), bytes_per_lane / 64);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

}  // namespace

Sha256MultiKernel sha256_fastest_multi_kernel(const std::vector<Sha256MultiKernel>& kernels, size_t bytes_per_lane) {
    std::vector<Sha256MultiKernel> candidates;
    unsigned int most_lanes = 1;
    for (const Sha256MultiKernel& k : kernels)
        if (k.supported) {
            candidates.push_back(k);
            most_lanes = std::max(most_lanes, k.lanes);
        }
    if (candidates.empty()) return kernels.back();
    if (candidates.size() == 1) return candidates.front();

    bytes_per_lane = std::max<size_t>(64, bytes_per_lane / 64 * 64);
    std::vector<uint8_t> buffer(bytes_per_lane * most_lanes);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 131 + (i >> 8));

    // Round by round, each kernel's best of a few calls: the first call of a
    // kernel also pays for cold caches and, on some processors, for waking
    // the wide vector units.
    constexpr int rounds = 3;
    std::vector<double> best(candidates.size(), 1e30);
    for (int round = 0; round < rounds; ++round)
        for (size_t c = 0; c < candidates.size(); ++c)
            best[c] = std::min(best[c], time_one_call(candidates[c], buffer, bytes_per_lane));

    size_t fastest = 0;
    double fastest_rate = 0;
    for (size_t c = 0; c < candidates.size(); ++c) {
        const double rate = double(candidates[c].lanes) * double(bytes_per_lane) / std::max(best[c], 1e-9);
        if (rate > fastest_rate) {
            fastest_rate = rate;
            fastest = c;
        }
    }
    return candidates[fastest];
}

}  // namespace vornak

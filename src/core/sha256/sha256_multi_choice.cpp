// Choosing among multi-message kernels by measurement: which one is fastest
// depends on the processor's vector width, clock behaviour and SHA-extension
// latency, which no feature flag tells. Every kernel computes the same result,
// so the choice only affects speed.

#include <algorithm>
#include <chrono>
#include <stdexcept>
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

std::vector<Sha256MultiKernelRate> sha256_measure_multi_kernels(const std::vector<Sha256MultiKernel>& kernels,
                                                                size_t bytes_per_lane) {
    std::vector<Sha256MultiKernelRate> rated;
    unsigned int most_lanes = 1;
    for (const Sha256MultiKernel& k : kernels)
        if (k.supported) {
            rated.push_back({k, 0});
            most_lanes = std::max(most_lanes, k.lanes);
        }

    bytes_per_lane = std::max<size_t>(64, bytes_per_lane / 64 * 64);
    std::vector<uint8_t> buffer(bytes_per_lane * most_lanes);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 131 + (i >> 8));

    // Round by round, each kernel's best of a few calls: the first call of a
    // kernel also pays for cold caches and, on some processors, for waking
    // the wide vector units.
    constexpr int rounds = 3;
    std::vector<double> best(rated.size(), 1e30);
    for (int round = 0; round < rounds; ++round)
        for (size_t c = 0; c < rated.size(); ++c)
            best[c] = std::min(best[c], time_one_call(rated[c].kernel, buffer, bytes_per_lane));
    for (size_t c = 0; c < rated.size(); ++c)
        rated[c].bytes_per_second = double(rated[c].kernel.lanes) * double(bytes_per_lane) / std::max(best[c], 1e-9);
    return rated;
}

Sha256MultiKernel sha256_fastest_rated(const std::vector<Sha256MultiKernelRate>& rated) {
    if (rated.empty()) throw std::invalid_argument("no multi-message kernel to choose from");
    return std::max_element(rated.begin(), rated.end(),
                            [](const Sha256MultiKernelRate& a, const Sha256MultiKernelRate& b) {
                                return a.bytes_per_second < b.bytes_per_second;
                            })
        ->kernel;
}

std::vector<Sha256MultiKernel> sha256_multi_kernels_by_width(const std::vector<Sha256MultiKernelRate>& rated,
                                                             const Sha256MultiKernel& widest) {
    // r lanes through k take ceil(r / k.lanes) calls, each costing as much
    // as k.lanes busy lanes: a wide kernel half empty can lose to several
    // calls of a narrow one.
    const auto useful_rate = [](const Sha256MultiKernelRate& k, unsigned int r) {
        const unsigned int calls = (r + k.kernel.lanes - 1) / k.kernel.lanes;
        return k.bytes_per_second * r / (double(calls) * k.kernel.lanes);
    };
    Sha256MultiKernelRate widest_rated{widest, 0};
    for (const Sha256MultiKernelRate& k : rated)
        if (k.kernel.compress == widest.compress) widest_rated = k;

    std::vector<Sha256MultiKernel> by_width(widest.lanes + 1, widest);
    for (unsigned int r = 1; r <= widest.lanes; ++r) {
        double best = useful_rate(widest_rated, r);
        for (const Sha256MultiKernelRate& k : rated)
            if (k.kernel.lanes <= widest.lanes && useful_rate(k, r) > best) {
                best = useful_rate(k, r);
                by_width[r] = k.kernel;
            }
    }
    return by_width;
}

}  // namespace vornak

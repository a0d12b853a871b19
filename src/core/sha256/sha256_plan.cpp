// The hashing plan: which kernel hashes one message, which several, and which
// serves each count of busy lanes. Chosen by a fixed preference order and
// nominal rates, never by timing: timing would run every advertised kernel,
// so a processor that advertises an instruction set it cannot run would
// fault even where that kernel would never be picked, and two processes on
// one machine could choose differently from noise.

#include <stdexcept>
#include <vector>

#include "sha256/sha256_kernels.hpp"

namespace vornak {

namespace {

constexpr double bytes_per_mb = 1e6;

}  // namespace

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

Sha256Plan sha256_make_plan(const std::vector<Sha256Kernel>& kernels, const std::vector<Sha256MultiKernel>& multi) {
    Sha256Plan plan{sha256_compress_portable, 1, {}, 0, {}};
    for (const Sha256Kernel& k : kernels)
        if (k.supported) {
            plan.single = k.compress;
            plan.single_rate = k.nominal_rate * bytes_per_mb;
            break;
        }
    std::vector<Sha256MultiKernelRate> rated;
    const Sha256MultiKernelRate* best = nullptr;
    for (const Sha256MultiKernel& k : multi)
        if (k.supported) rated.push_back({k, k.nominal_rate * bytes_per_mb});
    for (const Sha256MultiKernelRate& k : rated)
        if (!best || k.bytes_per_second > best->bytes_per_second) best = &k;
    if (!best) throw std::invalid_argument("no multi-message kernel to plan with");
    plan.widest = best->kernel;
    plan.widest_rate = best->bytes_per_second;
    plan.by_width = sha256_multi_kernels_by_width(rated, plan.widest);
    return plan;
}

Sha256Plan sha256_plan_with_only(const Sha256MultiKernel& kernel) {
    Sha256Plan plan = sha256_plan();
    plan.widest = kernel;
    plan.widest_rate = kernel.nominal_rate * bytes_per_mb;
    plan.by_width.assign(kernel.lanes + 1, kernel);
    return plan;
}

const Sha256Plan& sha256_plan() {
    static const Sha256Plan plan = sha256_make_plan(sha256_kernels(), sha256_multi_kernels());
    return plan;
}

const Sha256MultiKernel& sha256_multi_kernel() { return sha256_plan().widest; }

}  // namespace vornak

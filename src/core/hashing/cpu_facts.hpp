#pragma once
// What the machine offers one call: the hashing plan (which SHA-256 kernels
// run, at what nominal rates) and the CPUs this process may use. A call reads
// them once, at its entry, and passes them down, so every choice of route
// and worker count is a function of its arguments, and a test can stand in
// for another machine (a 2-lane plan on a 16-lane CPU, 64 CPUs on 2).

#include <cstdint>
#include <optional>

#include "sha256/sha256_kernels.hpp"

namespace vornak {

class CpuFacts {
public:
    // This process: its plan, built once, and its usable CPUs (affinity mask
    // and cgroup quota), read when first needed: finding the quota takes a
    // dozen file reads, not worth it for work one thread does best.
    static CpuFacts here();
    // A machine of `cpus` usable CPUs hashing by `plan`, which must outlive
    // the facts.
    CpuFacts(const Sha256Plan& plan, unsigned int cpus) : plan_(&plan), cpus_(cpus < 1 ? 1 : cpus) {}

    const Sha256Plan& plan() const { return *plan_; }
    unsigned int cpus() const;
    // min(cpus(), units, requested when it is positive), at least 1.
    unsigned int workers(uint64_t units, int requested = 0) const;

private:
    explicit CpuFacts(const Sha256Plan& plan) : plan_(&plan) {}

    const Sha256Plan* plan_;
    mutable std::optional<unsigned int> cpus_;
};

}  // namespace vornak

/*
 * Looks up the usable CPU count on first need, keeps it, and caps worker counts by it.
 */
#include "hashing/cpu_facts.hpp"

#include <algorithm>

#include "platform/worker_count.hpp"

namespace vornak {

CpuFacts CpuFacts::here() { return CpuFacts(sha256_plan()); }

unsigned int CpuFacts::cpus() const {
    if (!cpus_) cpus_ = usable_cpus();
    return *cpus_;
}

unsigned int CpuFacts::workers(uint64_t units, int requested) const {
    uint64_t count = std::max<uint64_t>(units, 1);
    if (requested > 0) count = std::min<uint64_t>(count, static_cast<uint64_t>(requested));
    // A count already at 1 cannot shrink, so the lookup is skipped.
    if (count > 1) count = std::min<uint64_t>(count, cpus());
    return static_cast<unsigned int>(count);
}

}  // namespace vornak

#pragma once
// The CPUs this process may actually use (CpuFacts reads them once per call).

#include <cstdint>
#include <optional>
#include <string>

namespace vornak {

// CPUs the scheduler lets this process run on (its affinity mask), lowered by
// a cgroup CPU quota where one is set (v2 cpu.max, v1 cfs quota and period,
// the tightest along the group's path). At least 1.
unsigned int usable_cpus();

// The CPUs a quota of `quota` microseconds per `period` allows, rounded up;
// nothing for "max" (no quota) or text that is not a quota. `text` is the
// content of a cgroup v2 cpu.max file ("max 100000", "150000 100000").
std::optional<unsigned int> cpus_of_cpu_max(const std::string& text);

}  // namespace vornak

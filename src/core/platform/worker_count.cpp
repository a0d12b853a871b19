/*
 * Takes the size of the affinity mask and lets cgroup quotas only lower it. The process's own
 * cgroup entries name its groups; each group is looked up under the usual mount points, from its
 * own directory up to the mount, and the smallest quota found wins. Files that are absent or
 * unparsable set no limit, so a system without cgroups falls back to the mask alone. Nothing is
 * cached: every call reads the files again.
 */
#include "platform/worker_count.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace vornak {

namespace {

// Cgroup v1 writes a quota of -1 for no limit, which the sign test turns into nothing. Adding
// period - 1 rounds up: 150000 per 100000 gives 249999 / 100000 = 2.
std::optional<unsigned int> cpus_of_quota(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<unsigned int>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The group's directory and each one above it up to the mount point.
std::vector<std::string> group_and_parents(const std::string& mount, std::string group) {
    std::vector<std::string> dirs;
    for (;;) {
        while (group.size() > 1 && group.back() == '/') group.pop_back();
        // The root group adds nothing to the mount, so "/a/b" yields mount/a/b, mount/a and then
        // the mount itself.
        dirs.push_back(mount + (group == "/" ? "" : group));
        const size_t slash = group.rfind('/');
        if (group == "/" || slash == std::string::npos) break;
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return dirs;
}

void lower_to(std::optional<unsigned int>& limit, std::optional<unsigned int> found) {
    if (found && (!limit || *found < *limit)) limit = found;
}

std::optional<unsigned int> cgroup_cpu_limit() {
    std::ifstream groups("/proc/self/cgroup");
    std::optional<unsigned int> limit;
    std::string line;
    while (std::getline(groups, line)) {
        // hierarchy-id:controllers:path
        const size_t first = line.find(':');
        // With no first colon, first + 1 wraps to 0 and the search is harmless; the next line
        // drops the entry.
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        // An empty controller list marks the v2 entry, such as "0::/a/b".
        if (controllers.empty()) {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                for (const std::string& dir : group_and_parents(mount, group))
                    if (const auto text = read_text(dir + "/cpu.max")) lower_to(limit, cpus_of_cpu_max(*text));
            continue;
        }
        std::stringstream names(controllers);
        std::string name;
        bool has_cpu = false;
        while (std::getline(names, name, ',')) has_cpu = has_cpu || name == "cpu";
        if (!has_cpu) continue;
        // The cpu controller may be mounted alone or together with cpuacct, in either order.
        for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"}) {
            for (const std::string& dir : group_and_parents(mount, group)) {
                const auto quota = read_text(dir + "/cpu.cfs_quota_us");
                const auto period = read_text(dir + "/cpu.cfs_period_us");
                if (!quota || !period) continue;
                // stoll stops at the trailing newline but throws on text without a number or out
                // of range.
                try {
                    lower_to(limit, cpus_of_quota(std::stoll(*quota), std::stoll(*period)));
                } catch (const std::exception&) {
                    // Unreadable numbers set no limit.
                }
            }
        }
    }
    return limit;
}

}  // namespace

std::optional<unsigned int> cpus_of_cpu_max(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    try {
        return cpus_of_quota(std::stoll(quota), period);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

unsigned int usable_cpus() {
    unsigned int cpus = 1;
    cpu_set_t mask;
    // If the mask cannot be read, the count stays at 1.
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) cpus = std::max(1, CPU_COUNT(&mask));
    // A limit is at least 1 whenever present, so the minimum cannot reach 0.
    if (const auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
    return cpus;
}

}  // namespace vornak

// Throughput of the cut-point scan alone, on random bytes held in memory (the
// reads are memcpy, as from a warm page cache). Not part of the build; compile
// on demand from the repository root:
//
//   g++ -std=c++20 -O2 -Isrc/core bench/scan_throughput.cpp src/core/cut_points.cpp
//       src/core/content_cut_search.cpp src/core/gear_table.cpp -o build/scan_throughput
//   ./build/scan_throughput [MiB] [repeats]
//
// Prints, per chunk-size setting, the best of `repeats` runs in GB/s (10^9
// bytes per second of the thread's CPU time, which other work on a shared
// machine disturbs less than wall time), the chunk count and a checksum of the
// cut points, so two builds (before and after a change) can be compared for
// speed and identity.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "cut_points.hpp"

namespace {

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<uint8_t> data(mib << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t word = rng();
        std::memcpy(data.data() + i, &word, 8);
    }
    const vornak::ReadAt read = [&data](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
        if (offset >= data.size()) return 0;
        const size_t n = std::min<uint64_t>(count, data.size() - offset);
        std::memcpy(buffer, data.data() + offset, n);
        return n;
    };

    const struct {
        const char* name;
        vornak::ChunkSizes sizes;
    } settings[] = {
        {"512K/2M/8M", {512 << 10, 2 << 20, 8 << 20}},
        {"16K/64K/256K", {16 << 10, 64 << 10, 256 << 10}},
    };
    // The floor: copying the data through a 1 MiB buffer, as the scan's reads do.
    {
        std::vector<uint8_t> buffer(1 << 20);
        double best = 1e30;
        for (int r = 0; r < repeats; ++r) {
            const double t0 = thread_seconds();
            for (uint64_t offset = 0; offset < data.size(); offset += buffer.size())
                read(offset, buffer.data(), buffer.size());
            best = std::min(best, thread_seconds() - t0);
        }
        std::printf("%-14s %6.2f GB/s\n", "reads-only", data.size() / best / 1e9);
    }
    for (const auto& setting : settings) {
        double best = 1e30;
        std::vector<uint64_t> cuts;
        for (int r = 0; r < repeats; ++r) {
            const double t0 = thread_seconds();
            cuts = vornak::find_cut_points(read, data.size(), setting.sizes);
            best = std::min(best, thread_seconds() - t0);
        }
        uint64_t checksum = 0;
        for (const uint64_t cut : cuts) checksum = checksum * 1000003 + cut;
        std::printf("%-14s %6.2f GB/s  %7zu chunks  cuts %016llx\n", setting.name, data.size() / best / 1e9,
                    cuts.size(), static_cast<unsigned long long>(checksum));
    }
}

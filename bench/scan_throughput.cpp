// Throughput of the cut-point search alone, on random bytes held in memory
// (the reads are memcpy, as from a warm page cache). Not part of the build;
// compile on demand from the repository root against the native build:
//
//   g++ -std=c++20 -O2 -Isrc/core bench/scan_throughput.cpp
//       build/native/libvornak_hashing.a -pthread -o build/scan_throughput
//   ./build/scan_throughput [MiB] [rounds]
//
// Prints, per gear scan kernel this processor runs and per chunk-size
// setting, the median over interleaved rounds of the whole scan's wall time
// as GB/s (10^9 bytes/s) with the search on the calling thread ("1 thread")
// and on two workers ("2 threads"), the same per second of CPU time of all
// threads (what one core does; other load on a shared machine disturbs it
// less), the chunk count and a checksum of the cut points, which must agree
// everywhere. "reads-only" is the floor: copying the data through the
// search's piece buffer.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chunking/cut_points.hpp"
#include "chunking/gear/gear_scan.hpp"
#include "chunking/segment_cut_search.hpp"
#include "cut_points_reference.hpp"

namespace {

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Wall and CPU (all threads) seconds of one run.
std::pair<double, double> seconds(const std::function<void()>& run) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    run();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - c0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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
    struct Case {
        std::string name;
        std::function<void()> run;
        std::vector<double> times;
        std::vector<double> cpu_times;
    };
    std::vector<Case> cases;
    std::map<std::string, std::pair<size_t, uint64_t>> checksums;
    cases.push_back({"reads-only", [&] {
                         std::vector<uint8_t> buffer(vornak::SegmentSearcher::piece_size);
                         for (uint64_t offset = 0; offset < data.size(); offset += buffer.size())
                             read(offset, buffer.data(), buffer.size());
                     }, {}, {}});
    for (const vornak::GearScanKernel& kernel : vornak::gear_scan_kernels()) {
        if (!kernel.supported) continue;
        for (const auto& setting : settings) {
            for (const unsigned int threads : {1u, 2u}) {
                const std::string name = std::string(kernel.name) + " " + setting.name + " " +
                                         std::to_string(threads) + (threads == 1 ? " thread" : " threads");
                cases.push_back({name, [&, kernel, threads, name, sizes = setting.sizes] {
                                     vornak::SearchPlan plan = vornak::default_search_plan(data.size(), vornak::CpuFacts::here());
                                     plan.workers = threads == 1 ? 0 : threads;
                                     plan.kernel = kernel;
                                     const vornak::CutScan scan = vornak::find_cut_points(read, data.size(), sizes, plan);
                                     uint64_t checksum = 0;
                                     for (const uint64_t cut : scan.cuts) checksum = checksum * 1000003 + cut;
                                     checksums[name] = {scan.cuts.size(), checksum};
                                 }, {}, {}});
            }
        }
    }
    for (int r = 0; r < rounds; ++r)
        for (Case& c : cases) {
            const auto [wall, cpu] = seconds(c.run);
            c.times.push_back(wall);
            c.cpu_times.push_back(cpu);
        }

    std::printf("kernel in use here: %s; %llu MiB of random bytes in memory, median of %d interleaved rounds\n",
                vornak::preferred_gear_scan_kernel().name, static_cast<unsigned long long>(mib), rounds);
    for (const Case& c : cases) {
        std::printf("%-34s %6.2f GB/s  (CPU: %6.2f GB/s)", c.name.c_str(), data.size() / median(c.times) / 1e9,
                    data.size() / median(c.cpu_times) / 1e9);
        if (const auto it = checksums.find(c.name); it != checksums.end())
            std::printf("  %7zu chunks  cuts %016llx", it->second.first,
                        static_cast<unsigned long long>(it->second.second));
        std::printf("\n");
    }
}

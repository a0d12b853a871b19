// One-core rate of every SHA-256 kernel built into the library that this
// processor supports, over one buffer held in memory. Built with
// -DVORNAK_BUILD_BENCH=ON; run by bench/kernel_bench.py, which sets the
// processor class (the kernels built, VORNAK_KERNELS) and compares the rates
// with hashlib's.
//
//   sha256_kernel_bench [KiB] [repeats]
//
// Prints one JSON object per line: {"kernel", "lanes", "mb_per_s", "chosen"}.
// "lanes" is 0 for single-message kernels; a multi-message kernel hashes the
// buffer as that many equal slices, and its rate counts the bytes of all
// lanes. The rate is the best of `repeats` passes, in 10^6 bytes per second.
// On a shared machine a pass counts only when the thread ran for all of it
// (its CPU time within 3% of the wall time): the best undisturbed pass. The
// program fails if too few passes are undisturbed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "sha256/sha256_kernels.hpp"

namespace {

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Best rate of `repeats` undisturbed passes of `pass`, each hashing `bytes`
// bytes.
template <class Pass>
double best_mb_per_s(size_t bytes, int repeats, Pass pass) {
    double best = 0;
    for (int r = 0, attempts = 0; r < repeats; ++attempts) {
        if (attempts > 100 * repeats) {
            std::fprintf(stderr, "too few undisturbed passes; the machine is too busy\n");
            std::exit(1);
        }
        const double cpu_start = seconds(CLOCK_THREAD_CPUTIME_ID), wall_start = seconds(CLOCK_MONOTONIC);
        pass();
        const double cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start, wall = seconds(CLOCK_MONOTONIC) - wall_start;
        if (cpu < 0.97 * wall || cpu > 1.03 * wall) continue;
        best = std::max(best, double(bytes) / wall / 1e6);
        ++r;
    }
    return best;
}

void print(const char* kernel, unsigned int lanes, double mb_per_s, bool chosen) {
    std::printf("{\"kernel\": \"%s\", \"lanes\": %u, \"mb_per_s\": %.1f, \"chosen\": %s}\n", kernel, lanes, mb_per_s,
                chosen ? "true" : "false");
}

}  // namespace

int main(int argc, char** argv) {
    const size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
    const size_t bytes = kib << 10;
    std::vector<uint8_t> buffer(bytes);
    std::mt19937 rng(1);
    for (auto& b : buffer) b = uint8_t(rng());

    const vornak::Sha256CompressFn engine_kernel = vornak::sha256_compress_kernel();
    for (const vornak::Sha256Kernel& k : vornak::sha256_kernels()) {
        if (!k.supported) continue;
        uint32_t state[8] = {};
        const double rate = best_mb_per_s(bytes, repeats, [&] { k.compress(state, buffer.data(), bytes / 64); });
        print(k.name, 0, rate, k.compress == engine_kernel);
    }

    const vornak::Sha256MultiCompressFn multi_kernel = vornak::sha256_multi_kernel().compress;
    for (const vornak::Sha256MultiKernel& k : vornak::sha256_multi_kernels()) {
        if (!k.supported) continue;
        const size_t slice = bytes / k.lanes / 64 * 64;
        std::vector<uint32_t> words(8 * size_t(k.lanes));
        std::vector<uint32_t*> states;
        std::vector<const uint8_t*> data;
        for (unsigned int i = 0; i < k.lanes; ++i) {
            states.push_back(words.data() + 8 * size_t(i));
            data.push_back(buffer.data() + slice * i);
        }
        const double rate = best_mb_per_s(slice * k.lanes, repeats,
                                          [&] { k.compress(states.data(), data.data(), slice / 64); });
        print(k.name, k.lanes, rate, k.compress == multi_kernel);
    }
    return 0;
}

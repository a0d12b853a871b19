// The range hasher's schedule on a safetensors file, timed with stand-in
// kernels that sleep as long as the real ones would compute at 1/SLOWDOWN of
// their nominal rates, so the result shows the schedule alone: it depends
// little on how loaded this machine's cores are (a late wake-up costs a small
// part of a long sleep), and it runs any worker count, which projects the
// schedule past the cores at hand. Prints, per worker
// count, the time against the bound max(largest / one-message rate, file /
// (workers x multi-message rate)). Digests are not computed.
//
//     schedule_sim SLOWDOWN FILE.safetensors [WORKERS...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hashing/range_hasher.hpp"
#include "platform/file_access.hpp"
#include "safetensors/safetensors_header.hpp"
#include "sha256/sha256_kernels.hpp"

namespace {

double slowdown = 100;

template <unsigned int Lanes>
double rate_of() {
    for (const vornak::Sha256MultiKernel& k : vornak::sha256_plan().by_width)
        if (k.lanes == Lanes) return k.nominal_rate * 1e6 / slowdown;
    return vornak::sha256_plan().widest_rate / slowdown;
}

template <unsigned int Lanes>
void sleeping_kernel(uint32_t* const[], const uint8_t* const[], size_t blocks) {
    static const double rate = rate_of<Lanes>();
    std::this_thread::sleep_for(std::chrono::duration<double>(double(blocks) * 64 * Lanes / rate));
}

vornak::Sha256Plan sleeping_plan() {
    vornak::Sha256Plan plan = vornak::sha256_plan();
    for (vornak::Sha256MultiKernel& k : plan.by_width) {
        k.compress = k.lanes == 1 ? sleeping_kernel<1> : k.lanes == 2 ? sleeping_kernel<2>
                   : k.lanes == 8 ? sleeping_kernel<8> : sleeping_kernel<16>;
    }
    plan.widest.compress = plan.by_width.back().compress;
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    slowdown = std::stod(argv[1]);
    const std::string path = argv[2];
    const vornak::InputFile file = vornak::InputFile::open(path);
    const std::vector<vornak::LayerSpec> table = vornak::read_layer_table(file, file.size(), path);
    uint64_t total = 0, largest = 0;
    for (const vornak::LayerSpec& l : table) {
        total += l.size;
        largest = std::max(largest, l.size);
    }
    const vornak::Sha256Plan plan = sleeping_plan();
    const double one = rate_of<1>(), multi = plan.widest_rate / slowdown;
    std::vector<unsigned int> counts;
    for (int a = 3; a < argc; ++a) counts.push_back(static_cast<unsigned int>(std::stoul(argv[a])));
    if (counts.empty()) counts = {2, 4, 8};
    for (const unsigned int workers : counts) {
        const auto start = std::chrono::steady_clock::now();
        vornak::RangeHasher hasher(
            file, workers, table.size(), [](uint64_t, const vornak::ByteRange&, const uint8_t*) {},
            [](uint64_t, const vornak::ByteRange&) { return std::string("short"); }, {}, plan);
        for (const vornak::LayerSpec& l : table) hasher.add({l.offset, l.size});
        hasher.finish();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double bound = std::max(double(largest) / one, double(total) / (workers * multi));
        std::printf("%s: %u workers, %.2f s against a bound of %.2f s: %.2fx of the bound\n", path.c_str(), workers,
                    took, bound, bound / took);
    }
    return 0;
}

// Prints the multi-message SHA-256 kernel the library picks on this processor
// ("name lanes"), for the benchmark to report which one ran. Built by
// bench/benchmark.py against the same library as the module it measures.

#include <cstdio>

#include "sha256/sha256_kernels.hpp"

int main() {
    const vornak::Sha256MultiKernel& kernel = vornak::sha256_multi_kernel();
    std::printf("%s %u\n", kernel.name, kernel.lanes);
    return 0;
}

// The parallel cut-point scan must agree exactly with the byte-by-byte
// reference on any data, any chunk sizes, segment boundaries anywhere, any
// gear scan kernel this processor runs, and a declared size that may exceed
// the data (a file that shrank after its size was taken) or fall short of it
// (one that grew).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "chunking/cut_points.hpp"
#include "chunking/gear/gear_scan.hpp"
#include "cut_points_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    auto u16 = [&](size_t i) { return uint64_t(data[i]) | uint64_t(data[i + 1]) << 8; };
    vornak::ChunkSizes sizes;
    sizes.min_chunk = 1 + u16(0) % 300;  // both sides of the 64-byte hash window
    sizes.avg_chunk = sizes.min_chunk + u16(2) % 700;
    sizes.max_chunk = sizes.avg_chunk + u16(4) % 2000;
    const uint8_t flags = data[6];
    const uint64_t boundary_seed = u16(7);
    const uint8_t kernel_choice = data[9];
    const uint8_t* body = data + 10;
    const size_t length = size - 10;
    uint64_t file_size = length;
    if (flags & 1) file_size += flags >> 1;
    if ((flags & 3) == 2) file_size -= std::min<uint64_t>(length, flags >> 2);

    const vornak::ReadAt read = [&](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
        if (offset >= length) return 0;
        const size_t n = std::min<uint64_t>(count, length - offset);
        std::memcpy(buffer, body + offset, n);
        return n;
    };

    // Segment boundaries from a small generator: steps of 1 to ~600 bytes,
    // many shorter than the 64-byte hash window.
    vornak::SearchPlan plan;
    uint64_t state = boundary_seed * 0x9e3779b97f4a7c15ull + 1;
    for (uint64_t end = 0; end < file_size;) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        end = std::min(file_size, end + 1 + (state >> 33) % ((flags & 4) ? 64 : 600));
        plan.segment_ends.push_back(end);
    }
    plan.workers = kernel_choice % 3;
    std::vector<vornak::GearScanKernel> kernels;
    for (const vornak::GearScanKernel& kernel : vornak::gear_scan_kernels())
        if (kernel.supported) kernels.push_back(kernel);
    plan.kernel = kernels[(kernel_choice / 3) % kernels.size()];

    if (vornak::find_cut_points(read, file_size, sizes, plan) !=
        vornak::find_cut_points_reference(read, file_size, sizes))
        __builtin_trap();
    return 0;
}

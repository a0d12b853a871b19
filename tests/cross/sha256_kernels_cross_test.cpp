// The SHA-256 kernels checked without GoogleTest, for a library cross-compiled
// to another processor and run under an emulator: every kernel the processor
// supports through the NIST vectors and against the portable kernel, the
// multi-message kernels lane by lane, and the run-time choice. Prints a
// summary and exits non-zero on any failure.
//
// Usage: sha256_kernels_cross_test [name of the kernel the dispatcher must pick]

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "nist_vectors.hpp"
#include "sha256/sha256.hpp"
#include "sha256/sha256_kernels.hpp"

using vornak::SHA256;
using vornak::Sha256CompressFn;
using vornak::Sha256Kernel;
using vornak::Sha256MultiKernel;

namespace {

// Counts checks and reports the first failures.
class Checks {
public:
    void expect(bool ok, const std::string& what) {
        ++run_;
        if (ok) return;
        if (++failed_ <= 20) std::cout << "  FAILED: " << what << '\n';
    }
    int run() const { return run_; }
    int failed() const { return failed_; }

private:
    int run_ = 0;
    int failed_ = 0;
};

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

std::string hash_in_one_call(Sha256CompressFn kernel, const std::vector<uint8_t>& m) {
    SHA256 engine(kernel);
    engine.update(m.data(), m.size());
    return engine.hexdigest();
}

void check_nist_messages(Checks& checks, const Sha256Kernel& kernel) {
    for (const char* file : {"sha256/SHA256ShortMsg.rsp", "sha256/SHA256LongMsg.rsp"}) {
        const auto vectors = vornak_test::read_message_vectors(file);
        checks.expect(vectors.size() > 60, std::string(file) + " holds the NIST vectors");
        for (const vornak_test::NistVector& v : vectors)
            checks.expect(hash_in_one_call(kernel.compress, v.message) == v.digest,
                          std::string(kernel.name) + " " + file + " length " + std::to_string(v.message.size()));
    }
}

// Random messages of every length up to a few blocks, then of doubling
// lengths up to 300 KiB, cut into three updates at random points (so whole
// blocks go to the kernel both straight from the input and staged), against
// the portable kernel in one call.
void check_split_random_messages(Checks& checks, const Sha256Kernel& kernel) {
    std::mt19937 rng(2024);
    for (size_t len = 0; len < 310000; len = len < 300 ? len + 1 : 2 * len + 1) {
        const std::vector<uint8_t> msg = random_bytes(rng, len);
        size_t first = rng() % (len + 1), second = rng() % (len + 1);
        if (first > second) std::swap(first, second);
        SHA256 engine(kernel.compress);
        engine.update(msg.data(), first);
        engine.update(msg.data() + first, second - first);
        engine.update(msg.data() + second, len - second);
        checks.expect(engine.hexdigest() == hash_in_one_call(vornak::sha256_compress_portable, msg),
                      std::string(kernel.name) + " random message of " + std::to_string(len) + " bytes cut at " +
                          std::to_string(first) + " and " + std::to_string(second));
    }
}

// Compression alone: every lane from its own random chaining value (which
// shows a word-order mix-up that the standard initial value hides) over its own
// message, read from a different block and byte offset of its own buffer, must
// end where the portable kernel takes that lane alone. A single-message kernel
// is checked as one lane.
using LaneCompress = std::function<void(uint32_t* const states[], const uint8_t* const data[], size_t blocks)>;

void check_lanes(Checks& checks, const std::string& name, unsigned lanes, const LaneCompress& compress) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const size_t blocks = rng() % 40;  // zero blocks leaves every lane alone
        std::vector<std::vector<uint8_t>> buffers(lanes);
        std::vector<std::vector<uint32_t>> expected(lanes), actual(lanes);
        std::vector<uint32_t*> states(lanes);
        std::vector<const uint8_t*> data(lanes);
        for (unsigned lane = 0; lane < lanes; ++lane) {
            const size_t offset = 64 * (rng() % 5) + lane;
            buffers[lane] = random_bytes(rng, offset + blocks * 64);
            data[lane] = buffers[lane].data() + offset;
            expected[lane].resize(8);
            for (auto& word : expected[lane]) word = uint32_t(rng());
            actual[lane] = expected[lane];
            states[lane] = actual[lane].data();
            vornak::sha256_compress_portable(expected[lane].data(), data[lane], blocks);
        }
        compress(states.data(), data.data(), blocks);
        for (unsigned lane = 0; lane < lanes; ++lane)
            checks.expect(actual[lane] == expected[lane],
                          name + " lane " + std::to_string(lane) + " over " + std::to_string(blocks) + " blocks");
    }
}

const char* name_of(Sha256CompressFn compress, const std::vector<Sha256Kernel>& kernels) {
    for (const Sha256Kernel& k : kernels)
        if (k.compress == compress) return k.name;
    return "(unknown)";
}

void check_choice(Checks& checks, const std::vector<Sha256Kernel>& kernels, const char* expected) {
    const Sha256CompressFn chosen = vornak::sha256_compress_kernel();
    const std::string name = name_of(chosen, kernels);
    std::cout << "engine kernel: " << name << "; multi-message kernel: " << vornak::sha256_multi_kernel().name << '\n';
    checks.expect(chosen == vornak::sha256_pick_kernel(kernels), "the engine uses the first supported kernel");
    if (expected != nullptr) checks.expect(name == expected, "the dispatcher picks " + std::string(expected));
    checks.expect(hash_in_one_call(chosen, std::vector<uint8_t>{'a', 'b', 'c'}) ==
                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                  "the chosen kernel hashes \"abc\"");
}

int run_checks(const char* expected_kernel) {
    Checks checks;
    const std::vector<Sha256Kernel> kernels = vornak::sha256_kernels();
    for (const Sha256Kernel& kernel : kernels) {
        if (!kernel.supported) {
            std::cout << "kernel " << kernel.name << ": skipped, not supported by this processor\n";
            continue;
        }
        const int before = checks.run();
        check_nist_messages(checks, kernel);
        check_split_random_messages(checks, kernel);
        check_lanes(checks, kernel.name, 1, [&](uint32_t* const states[], const uint8_t* const data[], size_t blocks) {
            kernel.compress(states[0], data[0], blocks);
        });
        std::cout << "kernel " << kernel.name << ": " << checks.run() - before << " checks\n";
    }
    for (const Sha256MultiKernel& kernel : vornak::sha256_multi_kernels()) {
        if (!kernel.supported) {
            std::cout << "multi-message kernel " << kernel.name << ": skipped, not supported by this processor\n";
            continue;
        }
        const int before = checks.run();
        check_lanes(checks, kernel.name, kernel.lanes, kernel.compress);
        std::cout << "multi-message kernel " << kernel.name << " (" << kernel.lanes
                  << " lanes): " << checks.run() - before << " checks\n";
    }
    check_choice(checks, kernels, expected_kernel);
    std::cout << checks.run() - checks.failed() << " checks passed, " << checks.failed() << " failed\n";
    return checks.failed() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_checks(argc > 1 ? argv[1] : nullptr);
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << '\n';
        return 1;
    }
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hashing/file_hash.hpp"
#include "sha256/sha256.hpp"
#include "temp_file.hpp"
#include "test_rounds.hpp"

namespace {

using vornak::hash_file_sequential;
using vornak::SHA256;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// A sparse file of `size` zero bytes, removed when the object goes away.
class SparseFile {
public:
    explicit SparseFile(uint64_t size)
        : path_(testing::TempDir() + "vornak_sparse_" + std::to_string(::getpid()) + "_" + std::to_string(size)) {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr || ::ftruncate(::fileno(f), off_t(size)) != 0) throw std::runtime_error("cannot make " + path_);
        std::fclose(f);
    }
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;
    ~SparseFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Cancelled {
    int at;
};

}  // namespace

// Sizes around the pieces of both routes: read and hashed on the calling
// thread, and read ahead by a helper from 3 MiB up (ring of 8 x 256 KiB).
TEST(FileHash, DigestOfEveryPieceLayoutMatchesTheContent) {
    std::mt19937 rng(19);
    for (size_t size : {size_t(0), size_t(1), 4 * KiB - 1, 4 * KiB, 128 * KiB - 1, 128 * KiB, 128 * KiB + 1,
                        3 * MiB - 1, 3 * MiB, 3 * MiB + 1, 5 * MiB + 256 * KiB + 5}) {
        std::vector<uint8_t> content(size);
        for (auto& b : content) b = uint8_t(rng());
        const vornak_test::TempFile file(content);
        EXPECT_EQ(hash_file_sequential(file.path()), SHA256::hash_bytes(content.data(), content.size()))
            << "size " << size;
    }
}

// The hook runs between pieces, often enough for a prompt stop at any
// kernel's speed, and what it throws leaves unchanged, on both routes.
TEST(FileHash, PollHookStopsTheCallWithItsOwnException) {
    for (uint64_t size : {uint64_t(2 * MiB), uint64_t(1024) * MiB}) {
        const SparseFile file(size);
        for (int stop_at : {1, 2, 5}) {
            int calls = 0;
            const vornak::PollHook hook = [&] {
                if (++calls == stop_at) throw Cancelled{stop_at};
            };
            try {
                hash_file_sequential(file.path(), vornak::os_file_access(), hook);
                ADD_FAILURE() << "not cancelled, size " << size;
            } catch (const Cancelled& c) {
                EXPECT_EQ(c.at, stop_at);
            }
            EXPECT_EQ(calls, stop_at) << "size " << size;
        }
    }
}

TEST(FileHash, PollHookRunsAtLeastOncePerMebibyteAndLeavesTheDigest) {
    for (uint64_t size : {uint64_t(2 * MiB), uint64_t(64 * MiB)}) {
        const SparseFile file(size);
        uint64_t calls = 0;
        const std::string digest = hash_file_sequential(file.path(), vornak::os_file_access(), [&] { ++calls; });
        EXPECT_GE(calls, size / MiB) << "size " << size;
        EXPECT_EQ(digest, hash_file_sequential(file.path()));
    }
}

// With every core busy the read-ahead helper is descheduled at any point,
// also in the middle of a piece; the hashing thread then reads pieces itself,
// into the ring or around a place the helper still holds. No mix-up of pieces
// may follow from it.
TEST(FileHash, ReadAheadOvertakenByTheHasherKeepsThePiecesInOrder) {
    std::vector<uint8_t> content(18 * MiB + 12345);
    std::mt19937 rng(5);
    for (auto& b : content) b = uint8_t(rng());
    const vornak_test::TempFile file(content);
    const std::string expected = SHA256::hash_bytes(content.data(), content.size());
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&done] {
            while (!done.load(std::memory_order_relaxed)) {
            }
        });
    for (int round = 0; round < vornak_test::rounds(20); ++round)
        EXPECT_EQ(hash_file_sequential(file.path()), expected) << round;
    done = true;
    for (auto& t : load) t.join();
}

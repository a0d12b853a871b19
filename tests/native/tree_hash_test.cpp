#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "hashing/tree_hash.hpp"
#include "platform/file_access.hpp"
#include "thread_count.hpp"

namespace {

namespace fs = std::filesystem;

// A file of `size` patterned bytes, removed when the object goes away.
class TempFile {
public:
    explicit TempFile(size_t size)
        : path_(fs::temp_directory_path() / ("tree_hash_test_" + std::to_string(::getpid()) + ".bin")) {
        std::ofstream out(path_, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31 + 7));
    }
    ~TempFile() { fs::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
};

// The real file, reported `extra` bytes longer than it is, as if it shrank
// after its size was taken.
vornak::FileAccess longer_by(uint64_t extra) {
    vornak::FileAccess files = vornak::os_file_access();
    files.size = [extra](const vornak::InputFile& file) { return file.size() + extra; };
    return files;
}

std::string failure_of(const std::string& path, unsigned int chunk_size, int workers,
                       const vornak::FileAccess& files) {
    try {
        vornak::hash_file_parallel(path, chunk_size, workers, files);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace

// The first leaf, in leaf order, that runs past the real end is reported,
// whatever the worker count, and though later leaves (in other lanes) find
// their bytes missing sooner: leaves longer than a piece fail only at the
// piece that misses bytes. The small files are hashed on the calling thread,
// the larger ones with threads where more than one worker is allowed.
TEST(TreeHashFaults, FirstLeafPastTheRealEndIsReported) {
    struct Case {
        size_t real_size;
        uint64_t extra;
        unsigned int leaf;
    };
    const unsigned int big = 300 * 1024;  // leaves of three pieces
    const Case cases[] = {
        {40, 8, 4},                           // leaf 10 starts at the real end
        {38, 10, 4},                          // leaf 9 is cut short
        {9 * big + 200 * 1024, 3 * big - 200 * 1024, big},  // leaf 9 misses its last piece
        {300 * 4096 + 100, 5000, 4096},       // enough work for threads: leaf 300 is cut short
        {(40 << 20) + 300, 1 << 20, 1000},    // many reads of many leaves each, the last of them short
    };
    for (const Case& c : cases) {
        TempFile file(c.real_size);
        const uint64_t first_short = c.real_size / c.leaf * c.leaf;
        for (const int workers : {1, 2, 16}) {
            EXPECT_EQ(failure_of(file.path(), c.leaf, workers, longer_by(c.extra)),
                      "Failed to read chunk at offset " + std::to_string(first_short))
                << "real size " << c.real_size << ", " << workers << " workers";
        }
    }
}

// A poll hook that throws stops the call on every route (one thread: the
// calling one; two: threads; long leaves read one by one, short ones many to
// a read; leaves so long that the file is hashed whole): that very exception
// leaves, promptly, and no thread is left. The sparse file would take seconds
// to hash.
TEST(TreeHashPoll, AThrowingHookStopsTheCall) {
    struct Stop {};
    const std::string path = (fs::temp_directory_path() / ("tree_hash_poll_" + std::to_string(::getpid()))).string();
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, uint64_t(8) << 30);
    const size_t threads_before = vornak::thread_count_before();
    for (const unsigned int leaf : {1u << 20, 4096u, 1u << 31})
        for (const int workers : {1, 2}) {
            int polls = 0;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_THROW(vornak::hash_file_parallel(path, leaf, workers, vornak::os_file_access(),
                                                    [&polls] {
                                                        if (++polls == 3) throw Stop{};
                                                    }),
                         Stop);
            EXPECT_EQ(polls, 3);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
                << leaf << "-byte leaves, " << workers << " workers";
            EXPECT_LE(vornak::thread_count_settled(threads_before), threads_before);
        }
    fs::remove(path);
}

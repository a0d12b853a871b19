#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "file_access.hpp"
#include "tree_hash.hpp"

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

// Real opens, counted; the open numbered `failing_open` (from 0) throws like a
// failed open would. The reported size may exceed the real one, as if the file
// shrank after its size was taken.
vornak::FileAccess faulty_access(uint64_t reported_size, std::atomic<int>& opens, int failing_open) {
    return vornak::FileAccess{
        [reported_size](const std::string&) { return reported_size; },
        [&opens, failing_open](const std::string& path) {
            if (opens++ == failing_open) throw std::runtime_error("Cannot open file: " + path);
            return vornak::InputFile::open(path);
        },
    };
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

// One worker runs the leaves in order, so the failing leaf and the number of
// opens are exact: every leaf after the failure is skipped without an open.
TEST(TreeHashFaults, FirstFailingLeafIsReportedAndLaterLeavesNeverOpen) {
    struct Case {
        size_t real_size;
        uint64_t reported_size;
        int failing_open;  // -1: none
        std::string message;
        int opens;
    };
    const std::string chunk_msg = "Failed to read chunk at offset ";
    // chunk size 4; the reported 48 bytes make 12 leaves.
    const Case cases[] = {
        {40, 48, -1, chunk_msg + "40", 11},  // leaf 10 starts at the real end
        {38, 48, -1, chunk_msg + "36", 10},  // leaf 9 is cut short
        {48, 48, 3, "Cannot open file: ", 4},
    };
    for (const Case& c : cases) {
        TempFile file(c.real_size);
        std::atomic<int> opens{0};
        const std::string message = failure_of(file.path(), 4, 1, faulty_access(c.reported_size, opens, c.failing_open));
        const std::string expected = c.failing_open < 0 ? c.message : c.message + file.path();
        EXPECT_EQ(message, expected) << "real size " << c.real_size;
        EXPECT_EQ(opens.load(), c.opens) << "real size " << c.real_size;
    }
}

// With several workers a later leaf may fail first; the error is still one of
// the leaves past the real end, never a digest computed from a short read.
TEST(TreeHashFaults, ShrunkFileFailsWithSeveralWorkers) {
    TempFile file(40);
    std::atomic<int> opens{0};
    const std::string message = failure_of(file.path(), 4, 4, faulty_access(48, opens, -1));
    EXPECT_TRUE(message == "Failed to read chunk at offset 40" || message == "Failed to read chunk at offset 44")
        << message;
}

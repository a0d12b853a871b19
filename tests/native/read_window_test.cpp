#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/file_access.hpp"
#include "temp_file.hpp"

using vornak::ByteRange;
using vornak::ReadWindow;

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t max = UINT64_MAX;

}  // namespace

TEST(ReadWindow, WhatIsDueAtEachPointOfAStretch) {
    const struct {
        const char* what;
        uint64_t told, offset, end, ahead;
        ByteRange due;
    } cases[] = {
        {"the start: a quarter of the window", 0, 0, 1024 * MiB, 32 * MiB, {0, 8 * MiB}},
        {"from the reader on, when it is past what was told", 0, 100 * MiB, 1024 * MiB, 32 * MiB,
         {100 * MiB, 8 * MiB}},
        {"less than a quarter short of the window: nothing yet", 32 * MiB, 4 * MiB, 1024 * MiB, 32 * MiB, {}},
        {"a quarter short: the next quarter", 32 * MiB, 8 * MiB, 1024 * MiB, 32 * MiB, {32 * MiB, 8 * MiB}},
        {"the window full", 40 * MiB, 8 * MiB, 1024 * MiB, 32 * MiB, {}},
        {"the last bytes, however few", 1021 * MiB, 1000 * MiB, 1024 * MiB, 32 * MiB, {1021 * MiB, 3 * MiB}},
        {"all told to the end", 1024 * MiB, 1000 * MiB, 1024 * MiB, 32 * MiB, {}},
        {"a stretch shorter than a quarter: all of it", 0, 0, 1 * MiB, 32 * MiB, {0, 1 * MiB}},
        {"the reader at the end", 0, 1024 * MiB, 1024 * MiB, 32 * MiB, {}},
        {"the reader past the end", 0, 2048 * MiB, 1024 * MiB, 32 * MiB, {}},
        {"a window at the top of the offsets does not wrap", 0, max - 10, max, 32 * MiB, {max - 10, 10}},
        {"an end past the file (unknown) keeps a full window", 0, max - 64 * MiB, max, 32 * MiB,
         {max - 64 * MiB, 8 * MiB}},
    };
    for (const auto& c : cases) {
        const ByteRange due = ReadWindow::due(c.told, c.offset, c.end, c.ahead);
        EXPECT_EQ(due.offset, c.due.offset) << c.what;
        EXPECT_EQ(due.length, c.due.length) << c.what;
    }
}

// A reader of small pieces, front to back, as the hashing readers are: each
// byte is told once, in order, every piece is told by the time it is read,
// the told bytes never run more than the window ahead, and the calls are few.
TEST(ReadWindow, StaysAheadOfAReaderOfSmallPieces) {
    for (const uint64_t piece : {uint64_t{64} << 10, uint64_t{256} << 10, uint64_t{1} << 20}) {
        const uint64_t ahead = 8 * piece, end = 100 * MiB + 12345;
        uint64_t told = 0, calls = 0, told_late = 0;
        for (uint64_t offset = 0; offset < end; offset += piece) {
            const ByteRange due = ReadWindow::due(told, offset, end, ahead);
            if (due.length > 0) {
                EXPECT_EQ(due.offset, std::max(told, offset)) << "piece " << piece << " at " << offset;
                told = due.offset + due.length;
                ++calls;
            }
            EXPECT_LE(told, offset + ahead) << "piece " << piece << " at " << offset;
            told_late += told < std::min(offset + piece, end);
        }
        EXPECT_EQ(told, end) << "piece " << piece;
        EXPECT_EQ(told_late, 0u) << "piece " << piece;
        EXPECT_LE(calls, end / piece / 2 + 4) << "piece " << piece;
    }
}

// Telling the kernel changes nothing that is read.
TEST(ReadWindow, TellingChangesNoBytesRead) {
    std::vector<uint8_t> data(3 * MiB + 17);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    const vornak_test::TempFile file(data);
    const vornak::InputFile input = vornak::InputFile::open(file.path());
    ReadWindow window(input, data.size(), 1 * MiB);
    std::vector<uint8_t> read(data.size());
    for (uint64_t offset = 0; offset < data.size(); offset += 100'000) {
        window.reading(offset);
        const size_t count = std::min<size_t>(100'000, data.size() - offset);
        ASSERT_EQ(input.read_at(offset, read.data() + offset, count), count);
    }
    EXPECT_EQ(read, data);
}

// A file read from memory is told as such, one whose pages the kernel has
// dropped as coming from the disk; either way the bytes are the file's.
TEST(ReadWindow, AReadTellsWhetherTheFileCameFromTheDisk) {
    std::vector<uint8_t> data(2 * MiB + 5);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    const vornak_test::TempFile file(data);
    struct statfs fs;
    ASSERT_EQ(::statfs(file.path().c_str(), &fs), 0);
    if (fs.f_type == 0x01021994) GTEST_SKIP() << "tmpfs keeps its pages: nothing comes from a disk";
    std::vector<uint8_t> read(data.size());

    const vornak::InputFile warm = vornak::InputFile::open(file.path());
    ASSERT_EQ(warm.read_at(0, read.data(), read.size()), read.size());  // written just now: cached
    EXPECT_EQ(read, data);
    // Where the kernel cannot be asked for cached bytes alone (as under
    // qemu's user mode), every file counts as coming from the disk.
    if (warm.uncached()) GTEST_SKIP() << "the page cache cannot be asked here";
    ASSERT_EQ(warm.read_at(0, read.data(), read.size()), read.size());
    EXPECT_FALSE(warm.uncached());

    {  // Written back, then dropped from the page cache.
        const int fd = ::open(file.path().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::fdatasync(fd);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    }
    const vornak::InputFile cold = vornak::InputFile::open(file.path());
    std::fill(read.begin(), read.end(), 0);
    EXPECT_FALSE(cold.uncached());
    ASSERT_EQ(cold.read_at(0, read.data(), read.size()), read.size());
    EXPECT_TRUE(cold.uncached());
    EXPECT_EQ(read, data);
    // Past the end: nothing, and not mistaken for the disk.
    const vornak::InputFile again = vornak::InputFile::open(file.path());
    EXPECT_EQ(again.read_at(data.size(), read.data(), 100), 0u);
    EXPECT_FALSE(again.uncached());
}

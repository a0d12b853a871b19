#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "chunker.hpp"
#include "cut_points.hpp"
#include "cut_points_reference.hpp"
#include "gear_table.hpp"
#include "sha256.hpp"
#include "temp_file.hpp"

using namespace vornak;
using vornak_test::TempFile;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Serves `data` as a file whose content ends after data.size() bytes.
ReadAt memory_reader(const std::vector<uint8_t>& data) {
    return [&data](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
        if (offset >= data.size()) return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, data.size() - offset));
        std::memcpy(buffer, data.data() + offset, n);
        return n;
    };
}

// Stretches of random bytes (where content cuts happen), zero runs and short
// repeated patterns (where the low hash bits never all clear, forcing max cuts).
std::vector<uint8_t> mixed_content(std::mt19937_64& rng, size_t length) {
    std::vector<uint8_t> data;
    data.reserve(length);
    while (data.size() < length) {
        const size_t piece = std::min<size_t>(length - data.size(), 1 + rng() % 3000);
        const uint8_t pattern[4] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        const size_t period = 1 + rng() % 4;
        switch (rng() % 3) {
            case 0:
                for (size_t i = 0; i < piece; ++i) data.push_back(uint8_t(rng()));
                break;
            case 1:
                data.insert(data.end(), piece, 0);
                break;
            default:
                for (size_t i = 0; i < piece; ++i) data.push_back(pattern[i % period]);
        }
    }
    return data;
}

std::vector<uint64_t> chunk_sizes_of(const std::vector<uint64_t>& cuts, uint64_t file_size) {
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < cuts.size(); ++i) sizes.push_back((i + 1 < cuts.size() ? cuts[i + 1] : file_size) - cuts[i]);
    return sizes;
}

// The real filesystem, except that the opened file's size is reported as `size`.
FileAccess access_with_size(uint64_t size) {
    FileAccess files = os_file_access();
    files.size = [size](const InputFile&) { return size; };
    return files;
}

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(GearTable, HoldsTheSplitMix64Sequence) {
    const std::array<uint64_t, 256>& gear = gear_table();
    EXPECT_EQ(gear[0], 0x6e789e6aa1b965f4ull);
    EXPECT_EQ(gear[1], 0x06c45d188009454full);
    EXPECT_EQ(gear[255], 0xcbdc6d34b7c7534dull);
    EXPECT_EQ(&gear, &gear_table());
}

TEST(CutMask, IsLargestPowerOfTwoNotAboveAverageMinusOne) {
    const struct {
        uint64_t avg, mask;
    } cases[] = {{1, 0},           {2, 1},           {3, 1},          {4, 3},
                 {7, 3},           {2097152, 2097151}, {3145728, 2097151}, {4194303, 2097151},
                 {UINT64_MAX, (1ull << 63) - 1}};
    for (const auto& c : cases) EXPECT_EQ(cut_mask(c.avg), c.mask) << c.avg;
}

TEST(CutPoints, WorkedExamples) {
    const std::vector<uint8_t> ten(10, 7), three = {1, 2, 3}, zeros(20 * MiB, 0), none;
    const struct {
        const std::vector<uint8_t>& data;
        ChunkSizes sizes;
        std::vector<uint64_t> cuts;
    } cases[] = {
        {none, {1, 1, 1}, {0}},
        {ten, {4, 4, 4}, {0, 4}},  // a cut at 8 would leave 2 bytes
        {three, {1, 1, 10}, {0, 1, 2}},
        {zeros, {524288, 2097152, 8388608}, {0, 8 * MiB, 16 * MiB}},
    };
    for (const auto& c : cases) {
        const ReadAt read = memory_reader(c.data);
        EXPECT_EQ(find_cut_points_reference(read, c.data.size(), c.sizes), c.cuts) << c.data.size();
        EXPECT_EQ(find_cut_points(read, c.data.size(), c.sizes), c.cuts) << c.data.size();
    }
}

// The fast scan skips bytes and reads selectively; it must still agree with
// the byte-by-byte rules everywhere, including where the data ends before the
// queried size (a read error or a shrunk file) or runs past it (a grown file).
TEST(CutPoints, FastScanMatchesReference) {
    const ChunkSizes settings[] = {
        {1, 1, 1},     {1, 1, 10},     {4, 4, 4},       {3, 5, 9},        {1, 2, 3},
        {16, 64, 256}, {63, 64, 65},   {64, 64, 64},    {65, 100, 300},   {100, 128, 1000},
        {70, 96, 200}, {10, 4096, 8192}, {500, 700, 5000}, {1000, 1000, 1000},
        // Long candidate stretches, searched in lanes, with min < 64 too.
        {1, 64, 3000}, {8, 256, 4096}, {63, 512, 2000}, {40, 1024, 20000}, {2, 16384, 32768},
    };
    std::mt19937_64 rng(20240611);
    bool saw_content_cut = false, saw_max_cut = false;
    for (int round = 0; round < 60; ++round) {
        const std::vector<uint8_t> data = mixed_content(rng, rng() % 20000);
        const ReadAt read = memory_reader(data);
        for (const ChunkSizes& s : settings) {
            const uint64_t short_by = rng() % 300;
            for (const uint64_t file_size : {uint64_t(data.size()), data.size() + 1 + rng() % 300,
                                             data.size() - std::min<uint64_t>(short_by, data.size())}) {
                const std::vector<uint64_t> expected = find_cut_points_reference(read, file_size, s);
                ASSERT_EQ(find_cut_points(read, file_size, s), expected)
                    << "round " << round << " length " << data.size() << " file size " << file_size
                    << " sizes " << s.min_chunk << "/" << s.avg_chunk << "/" << s.max_chunk;
                if (file_size != data.size()) continue;
                const std::vector<uint64_t> lengths = chunk_sizes_of(expected, file_size);
                for (size_t i = 0; i + 1 < lengths.size(); ++i) {
                    ASSERT_GE(lengths[i], s.min_chunk);
                    ASSERT_LE(lengths[i], s.max_chunk);
                    (lengths[i] == s.max_chunk ? saw_max_cut : saw_content_cut) = true;
                }
                ASSERT_LE(lengths.back(), s.max_chunk + s.min_chunk - 1);
                if (lengths.size() > 1) {
                    ASSERT_GE(lengths.back(), s.min_chunk);
                }
            }
        }
    }
    EXPECT_TRUE(saw_content_cut);
    EXPECT_TRUE(saw_max_cut);
}

// Chunks and skips longer than the 1 MiB scan buffer, and cuts straddling its
// refills.
TEST(CutPoints, FastScanMatchesReferenceAcrossBufferRefills) {
    std::mt19937_64 rng(7);
    const std::vector<uint8_t> data = mixed_content(rng, 5 * MiB + 12345);
    const ReadAt read = memory_reader(data);
    const ChunkSizes settings[] = {
        {1000, 4096, 70000},
        {MiB - 10, MiB, 2 * MiB},
        {MiB + MiB / 2, 2 * MiB, 3 * MiB},
        {8, 2 * MiB, 4 * MiB},
    };
    for (const ChunkSizes& s : settings) {
        const std::vector<uint64_t> expected = find_cut_points_reference(read, data.size(), s);
        EXPECT_EQ(find_cut_points(read, data.size(), s), expected) << s.min_chunk << "/" << s.max_chunk;
    }
}

// A read error ends the scan even if later reads would succeed again: the
// cuts found before it stand and nothing after it is cut.
TEST(CutPoints, ReadErrorEndsTheScan) {
    std::mt19937_64 rng(3);
    const std::vector<uint8_t> data = mixed_content(rng, 20000);
    const uint64_t error_at = 5003;
    for (const ChunkSizes& s : {ChunkSizes{1, 2, 3}, ChunkSizes{4, 8, 16}, ChunkSizes{20, 32, 100}}) {
        std::vector<uint64_t> scans[2];
        for (int fast = 0; fast < 2; ++fast) {
            bool failed_once = false;
            const ReadAt flaky = [&](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
                if (!failed_once && offset < error_at && offset + count > error_at) {
                    failed_once = true;
                    count = static_cast<size_t>(error_at - offset);
                }
                return memory_reader(data)(offset, buffer, count);
            };
            scans[fast] = fast ? find_cut_points(flaky, data.size(), s)
                               : find_cut_points_reference(flaky, data.size(), s);
        }
        EXPECT_EQ(scans[1], scans[0]) << s.min_chunk;
        EXPECT_GT(scans[0].size(), 10u);
        EXPECT_LE(scans[0].back(), error_at);
    }
}

TEST(ChunkAndHashFile, ChunksTileTheFileWithTheirHashes) {
    std::mt19937_64 rng(99);
    const std::vector<uint8_t> data = mixed_content(rng, 200000);
    const TempFile file(data);
    const ChunkSizes s{100, 1024, 8192};
    const std::vector<ChunkResult> chunks = chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk);
    const std::vector<uint64_t> cuts = find_cut_points_reference(memory_reader(data), data.size(), s);
    ASSERT_EQ(chunks.size(), cuts.size());
    ASSERT_GT(chunks.size(), 10u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        const uint64_t end = i + 1 < cuts.size() ? cuts[i + 1] : data.size();
        EXPECT_EQ(chunks[i].offset, cuts[i]);
        EXPECT_EQ(chunks[i].size, end - cuts[i]);
        EXPECT_EQ(chunks[i].hash, SHA256::hash_bytes(data.data() + cuts[i], end - cuts[i]));
    }
}

// The file looks longer than it is (it shrank after the size query): the
// first chunk reaching past the real end cannot be read in full.
TEST(ChunkAndHashFile, SizeBeyondTheRealEndFailsAsTruncatedRead) {
    const struct {
        size_t real_size;
        uint64_t reported_size;
        uint64_t failing_chunk;
    } cases[] = {
        {100, 200, 96},  // the scan cuts at 16..96; the chunk at 96 holds 4 real bytes
        {96, 200, 96},   // a cut at the real end; its chunk holds none
        {0, 50, 0},
    };
    for (const auto& c : cases) {
        const TempFile file(std::vector<uint8_t>(c.real_size, 1));
        const FileAccess files = access_with_size(c.reported_size);
        EXPECT_EQ(error_of([&] { chunk_and_hash_file(file.path(), 16, 16, 16, files); }),
                  "Truncated read in chunk at offset " + std::to_string(c.failing_chunk))
            << c.real_size;
    }
}

// The file grew after the size query: the added bytes belong to no chunk.
TEST(ChunkAndHashFile, BytesPastTheQueriedSizeAreIgnored) {
    std::mt19937_64 rng(5);
    const std::vector<uint8_t> data = mixed_content(rng, 5000);
    const TempFile file(data);
    const uint64_t queried = 3000;
    const std::vector<ChunkResult> chunks = chunk_and_hash_file(file.path(), 64, 128, 512, access_with_size(queried));
    ASSERT_GT(chunks.size(), 1u);
    EXPECT_EQ(chunks.back().offset + chunks.back().size, queried);
    EXPECT_GE(chunks.back().size, 64u);
    const std::vector<uint8_t> prefix(data.begin(), data.begin() + queried);
    EXPECT_EQ(chunks.back().hash, SHA256::hash_bytes(prefix.data() + chunks.back().offset, chunks.back().size));
}

// A read error in the scan fails the call; it must not pass for the end of
// the file (which would cut and hash a different file). A directory opens but
// cannot be read.
TEST(ChunkAndHashFile, ReadErrorInTheScanFailsTheCall) {
    const TempFile file(std::vector<uint8_t>(1000, 3));
    const std::string unreadable = testing::TempDir();
    FileAccess files{[&unreadable](const std::string&) { return InputFile::open(unreadable); },
                     [](const InputFile&) { return uint64_t{1000}; }};
    EXPECT_EQ(error_of([&] { chunk_and_hash_file(file.path(), 100, 100, 100, files); }),
              "Failed to read file: " + unreadable);
}

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "chunking/candidate_pipeline.hpp"
#include "chunking/chunk_route.hpp"
#include "chunking/chunker.hpp"
#include "chunking/cut_points.hpp"
#include "chunking/gear/gear_scan.hpp"
#include "chunking/gear/gear_table.hpp"
#include "chunking/segment_cut_search.hpp"
#include "cut_points_reference.hpp"
#include "platform/tuning.hpp"
#include "sha256/sha256.hpp"
#include "stand_in_plans.hpp"
#include "temp_file.hpp"
#include "test_rounds.hpp"
#include "thread_count.hpp"

namespace vornak {

// For failure messages.
std::ostream& operator<<(std::ostream& out, const CutScan& scan) {
    out << "cuts";
    for (const uint64_t cut : scan.cuts) out << " " << cut;
    if (scan.truncated_chunk) out << ", truncated in the chunk at " << *scan.truncated_chunk;
    return out;
}

}  // namespace vornak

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

// Segments ending at random places (many of one or a few bytes) up to
// `file_size`.
SearchPlan random_plan(std::mt19937_64& rng, uint64_t file_size, unsigned int workers) {
    SearchPlan plan;
    plan.workers = workers;
    for (uint64_t end = 0; end < file_size;) {
        const uint64_t step = rng() % 4 == 0 ? 1 + rng() % 70 : 1 + rng() % (file_size / 3 + 1);
        end = std::min(file_size, end + step);
        plan.segment_ends.push_back(end);
    }
    return plan;
}

std::vector<GearScanKernel> supported_gear_scan_kernels() {
    std::vector<GearScanKernel> kernels;
    for (const GearScanKernel& kernel : gear_scan_kernels())
        if (kernel.supported) kernels.push_back(kernel);
    return kernels;
}

// The search plan this machine makes for a file of `file_size` bytes.
SearchPlan here_plan(uint64_t file_size) { return default_search_plan(file_size, CpuFacts::here()); }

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

// The reference's chunks of `data`: its cut points, each chunk with its SHA-256.
std::vector<ChunkResult> reference_chunks(const std::vector<uint8_t>& data, const ChunkSizes& s) {
    const std::vector<uint64_t> cuts = find_cut_points_reference(memory_reader(data), data.size(), s).cuts;
    std::vector<ChunkResult> chunks;
    for (size_t i = 0; i < cuts.size(); ++i) {
        const uint64_t end = i + 1 < cuts.size() ? cuts[i + 1] : data.size();
        chunks.push_back({SHA256::hash_bytes(data.data() + cuts[i], end - cuts[i]), end - cuts[i], cuts[i]});
    }
    return chunks;
}

bool same_chunk(const ChunkResult& a, const ChunkResult& b) {
    return a.offset == b.offset && a.size == b.size && a.hash == b.hash;
}

void expect_reference_chunks(const std::vector<ChunkResult>& chunks, const std::vector<uint8_t>& data,
                             const ChunkSizes& s) {
    const std::vector<ChunkResult> expected = reference_chunks(data, s);
    ASSERT_EQ(chunks.size(), expected.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_EQ(chunks[i].offset, expected[i].offset);
        ASSERT_EQ(chunks[i].size, expected[i].size);
        ASSERT_EQ(chunks[i].hash, expected[i].hash) << "chunk " << i;
    }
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
        const CutScan expected{c.cuts, std::nullopt};
        EXPECT_EQ(find_cut_points_reference(read, c.data.size(), c.sizes), expected) << c.data.size();
        EXPECT_EQ(find_cut_points(read, c.data.size(), c.sizes, here_plan(c.data.size())), expected) << c.data.size();
    }
}

// The segments searched in parallel must give the byte-by-byte rules' cuts
// exactly, however the file is split and by how many threads: segments of
// one byte, segments shorter than the hash window or than a chunk, and
// boundaries at random places, with data ending before the queried size (a
// shrunk file: the chunk in progress there is reported), or running past it
// (a grown file).
TEST(CutPoints, ParallelScanMatchesReference) {
    const ChunkSizes settings[] = {
        {1, 1, 1},     {1, 1, 10},     {4, 4, 4},       {3, 5, 9},        {1, 2, 3},
        {16, 64, 256}, {63, 64, 65},   {64, 64, 64},    {65, 100, 300},   {100, 128, 1000},
        {70, 96, 200}, {10, 4096, 8192}, {500, 700, 5000}, {1000, 1000, 1000},
        // min below the k bytes the content test looks at, down to 1.
        {1, 64, 3000}, {8, 256, 4096}, {63, 512, 2000}, {40, 1024, 20000}, {2, 16384, 32768},
        {1, 1ull << 40, 1ull << 41}, {5, 128, 128},
    };
    std::mt19937_64 rng(20240611);
    bool saw_content_cut = false, saw_max_cut = false, saw_truncation = false;
    for (int round = 0; round < vornak_test::rounds(40); ++round) {
        const std::vector<uint8_t> data = mixed_content(rng, rng() % 20000);
        const ReadAt read = memory_reader(data);
        for (const ChunkSizes& s : settings) {
            const uint64_t short_by = rng() % 300;
            for (const uint64_t file_size : {uint64_t(data.size()), data.size() + 1 + rng() % 300,
                                             data.size() - std::min<uint64_t>(short_by, data.size())}) {
                const CutScan expected = find_cut_points_reference(read, file_size, s);
                saw_truncation |= expected.truncated_chunk.has_value();
                std::vector<SearchPlan> plans = {here_plan(file_size), random_plan(rng, file_size, 1),
                                                 random_plan(rng, file_size, 3), random_plan(rng, file_size, 0)};
                for (const GearScanKernel& kernel : supported_gear_scan_kernels()) {
                    plans.push_back(random_plan(rng, file_size, 2));
                    plans.back().kernel = kernel;
                }
                for (const SearchPlan& plan : plans)
                    ASSERT_EQ(find_cut_points(read, file_size, s, plan), expected)
                        << "round " << round << " length " << data.size() << " file size " << file_size
                        << " sizes " << s.min_chunk << "/" << s.avg_chunk << "/" << s.max_chunk << " segments "
                        << plan.segment_ends.size() << " workers " << plan.workers << " kernel " << (plan.kernel ? plan.kernel->name : "fastest");
                if (file_size != data.size()) continue;
                const std::vector<uint64_t> lengths = chunk_sizes_of(expected.cuts, file_size);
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
    EXPECT_TRUE(saw_truncation);
}

// Chunks and skips longer than a segment and than the searcher's pieces, with
// the default mask and a wide one (the full test behind the 8-bit filter).
TEST(CutPoints, ParallelScanMatchesReferenceOnLongData) {
    std::mt19937_64 rng(7);
    const std::vector<uint8_t> data = mixed_content(rng, 9 * MiB + 12345);
    const ReadAt read = memory_reader(data);
    const ChunkSizes settings[] = {
        {1000, 4096, 70000},
        {MiB - 10, MiB, 2 * MiB},
        {MiB + MiB / 2, 2 * MiB, 3 * MiB},
        {8, 2 * MiB, 4 * MiB},
        {16 << 10, 64 << 10, 256 << 10},
        {1, 1ull << 62, 1ull << 63},
    };
    for (const ChunkSizes& s : settings) {
        const CutScan expected = find_cut_points_reference(read, data.size(), s);
        EXPECT_EQ(find_cut_points(read, data.size(), s, here_plan(data.size())), expected) << s.min_chunk << "/" << s.max_chunk;
        for (const GearScanKernel& kernel : supported_gear_scan_kernels()) {
            SearchPlan plan = random_plan(rng, data.size(), 2);
            plan.kernel = kernel;
            EXPECT_EQ(find_cut_points(read, data.size(), s, plan), expected)
                << s.min_chunk << "/" << s.max_chunk << " " << kernel.name;
        }
    }
}

// Hashing in place with segment boundaries at random (some a few bytes long),
// on workers and on the calling thread alone: the walk over kept segments
// finds the reference's cuts, and every chunk a segment holds is hashed from
// the bytes the search kept.
TEST(CutPoints, InPlaceHashingOverRandomSegmentsMatchesTheReference) {
    std::mt19937_64 rng(41);
    const std::vector<uint8_t> data = mixed_content(rng, 9 * MiB + 12345);
    const ReadAt read = memory_reader(data);
    const PollHook no_poll;  // the pipeline keeps a reference
    for (const ChunkSizes& s : {ChunkSizes{1000, 4096, 70000}, ChunkSizes{16 << 10, 64 << 10, 256 << 10},
                                ChunkSizes{1, 64, 3000}}) {
        const CutScan expected = find_cut_points_reference(read, data.size(), s);
        for (const GearScanKernel& kernel : supported_gear_scan_kernels())
            for (const unsigned int workers : {0u, 2u}) {
                SCOPED_TRACE(std::to_string(s.min_chunk) + " " + kernel.name + " " + std::to_string(workers));
                const SearchPlan plan = random_plan(rng, data.size(), workers);
                std::vector<uint64_t> cuts = {0};
                std::deque<std::pair<ByteRange, Sha256Digest>> in_place;
                size_t across = 0;  // chunks that crossed into the segment, read in front of it
                CandidatePipeline pipeline(read, cut_mask(s.avg_chunk), plan.segment_ends, workers, kernel, no_poll,
                                           {}, &sha256_plan());
                const auto add_chunk_up_to = [&](uint64_t end) {
                    const ByteRange chunk{cuts.back(), end - cuts.back()};
                    const bool held = pipeline.holds(chunk);
                    if (!held && pipeline.read_in_front(chunk)) ++across;
                    if (held || pipeline.holds(chunk))
                        pipeline.hash_in_place(chunk, in_place.emplace_back(chunk, Sha256Digest{}).second);
                };
                const auto on_cut = [&](uint64_t cut) {
                    add_chunk_up_to(cut);
                    cuts.push_back(cut);
                };
                const std::optional<uint64_t> truncated = walk_cut_points(pipeline, read, data.size(), s, on_cut);
                add_chunk_up_to(data.size());
                pipeline.finish_in_place();
                ASSERT_EQ((CutScan{cuts, truncated}), expected);
                ASSERT_GT(in_place.size(), cuts.size() / 4);
                ASSERT_GT(across, 0u);
                for (const auto& [chunk, digest] : in_place)
                    ASSERT_EQ(SHA256::toString(digest.data()),
                              SHA256::hash_bytes(data.data() + chunk.offset, chunk.length))
                        << "chunk at " << chunk.offset;
            }
    }
}

// A chunk that crosses into a segment is read in front of it once more, after
// the search: where that read falls short or fails (the file shrank, or a
// read error), the chunk stays out of the segment, for the caller's other
// route to read and report, and the segment's own chunks are unharmed.
TEST(CutPoints, ChunkAcrossSegmentsStaysOutWhenItsBytesCannotBeReadAgain) {
    std::mt19937_64 rng(43);
    const std::vector<uint8_t> data = mixed_content(rng, 5 * MiB + 777);
    const ChunkSizes s{16 << 10, 64 << 10, 256 << 10};
    const SearchPlan plan = default_search_plan(data.size(), CpuFacts::here(), 1 * MiB);
    const PollHook no_poll;
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "read error" : "short read");
        // The search reads a segment's 64-byte lead-in and pieces from its
        // start; only the read in front of a segment runs up to its start
        // from elsewhere.
        const ReadAt read = [&](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
            if ((offset + count) % MiB == 0 && count != gear_scan_lead_in &&
                offset % SegmentSearcher::piece_size != 0) {
                if (throws) throw std::runtime_error("Failed to read file: test");
                count /= 2;
            }
            return memory_reader(data)(offset, buffer, count);
        };
        std::vector<uint64_t> cuts = {0};
        std::deque<std::pair<ByteRange, Sha256Digest>> in_place;
        size_t left_out = 0;
        CandidatePipeline pipeline(read, cut_mask(s.avg_chunk), plan.segment_ends, 2, preferred_gear_scan_kernel(),
                                   no_poll, {}, &sha256_plan());
        const auto on_cut = [&](uint64_t cut) {
            const ByteRange chunk{cuts.back(), cut - cuts.back()};
            cuts.push_back(cut);
            if (pipeline.holds(chunk) || pipeline.read_in_front(chunk))
                pipeline.hash_in_place(chunk, in_place.emplace_back(chunk, Sha256Digest{}).second);
            else
                ++left_out;
        };
        ASSERT_FALSE(walk_cut_points(pipeline, read, data.size(), s, on_cut).has_value());
        pipeline.finish_in_place();
        EXPECT_GE(left_out, 4u);  // one per boundary but none at a cut
        for (const auto& [chunk, digest] : in_place) {
            EXPECT_EQ(chunk.offset / MiB, (chunk.offset + chunk.length - 1) / MiB);
            ASSERT_EQ(SHA256::toString(digest.data()), SHA256::hash_bytes(data.data() + chunk.offset, chunk.length))
                << "chunk at " << chunk.offset;
        }
    }
}

// Data that stops before the queried size at one place but is there again
// after it (a file truncated and regrown under the call) ends at the first
// gap, in file order, whichever thread meets which part first.
TEST(CutPoints, FirstGapInTheDataEndsTheScan) {
    std::mt19937_64 rng(3);
    const std::vector<uint8_t> data = mixed_content(rng, 200000);
    const uint64_t gap_at = 50003;
    const ReadAt with_gap = [&](uint64_t offset, uint8_t* buffer, size_t count) -> size_t {
        if (offset < gap_at && offset + count > gap_at) count = static_cast<size_t>(gap_at - offset);
        if (offset == gap_at) return 0;
        return memory_reader(data)(offset, buffer, count);
    };
    for (const ChunkSizes& s : {ChunkSizes{1, 2, 3}, ChunkSizes{4, 8, 16}, ChunkSizes{20, 32, 100},
                                ChunkSizes{1000, 4096, 8192}}) {
        const CutScan expected = find_cut_points_reference(with_gap, data.size(), s);
        ASSERT_TRUE(expected.truncated_chunk.has_value());
        EXPECT_EQ(*expected.truncated_chunk, expected.cuts.back());
        EXPECT_LE(expected.cuts.back(), gap_at);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(find_cut_points(with_gap, data.size(), s, random_plan(rng, data.size(), 1 + i % 3)), expected)
                << s.min_chunk;
    }
}

// Every gear scan kernel this processor runs marks what a plain byte loop
// marks: the 8-bit filter for the vector kernels, the full test for the
// portable one; for masks of 0 to 63 bits, on random bytes (marks everywhere)
// and on runs and patterns (long stretches without), over word counts that
// end inside the kernels' blocks and lanes.
TEST(GearScan, KernelsMatchTheByteLoop) {
    std::mt19937_64 rng(21);
    std::vector<uint8_t> data = mixed_content(rng, 64 * 300 + gear_scan_lead_in);
    for (size_t i = 0; i < 64 * 100; ++i) data[i] = uint8_t(rng());
    const uint8_t* bytes = data.data() + gear_scan_lead_in;
    const size_t words = (data.size() - gear_scan_lead_in) / 64;
    const std::array<uint64_t, 256>& gear = gear_table();
    bool ran_vector_kernel = false;
    for (const GearScanKernel& kernel : supported_gear_scan_kernels()) {
        ran_vector_kernel |= kernel.filter;
        for (const unsigned bits : {0u, 1u, 3u, 5u, 8u, 9u, 13u, 21u, 40u, 63u}) {
            const uint64_t mask = (uint64_t{1} << bits) - 1;
            const uint64_t tested = kernel.filter ? mask & 0xff : mask;
            for (const size_t count : {size_t(1), size_t(3), size_t(63), size_t(65), words}) {
                std::vector<uint64_t> expected(count, 0), got(count, 0x5555);
                for (size_t i = 0; i < 64 * count; ++i) {
                    uint64_t h = 0;
                    for (size_t j = 0; j < 64; ++j) h = (h << 1) + gear[bytes[i - 63 + j]];
                    if ((h & tested) == 0) expected[i / 64] |= uint64_t{1} << (i % 64);
                }
                kernel.scan(bytes, count, mask, got.data());
                ASSERT_EQ(got, expected) << kernel.name << " bits " << bits << " words " << count;
            }
        }
    }
    std::printf("gear scan kernel in use: %s%s\n", preferred_gear_scan_kernel().name,
                ran_vector_kernel ? "" : " (no vector kernel runs here)");
}

// A file of one segment is searched on the calling thread; a longer one by
// as many workers as there are segments and CPUs, whatever machine the
// facts describe.
TEST(CutPoints, SearchWorkersBySegmentsAndCpus) {
    const struct {
        uint64_t file_size;
        unsigned int cpus;
        size_t segments;
        unsigned int workers;
    } cases[] = {
        {0, 8, 0, 0},
        {5000, 8, 1, 0},
        {tuning::search_segment, 64, 1, 0},
        {tuning::search_segment + 1, 64, 2, 2},
        {10 * tuning::search_segment + 1, 2, 11, 2},
        {10 * tuning::search_segment + 1, 64, 11, 11},
        {10 * tuning::search_segment + 1, 1, 11, 1},
    };
    for (const auto& c : cases) {
        const SearchPlan plan = default_search_plan(c.file_size, CpuFacts(sha256_plan(), c.cpus));
        EXPECT_EQ(plan.segment_ends.size(), c.segments) << c.file_size << " on " << c.cpus;
        EXPECT_EQ(plan.workers, c.workers) << c.file_size << " on " << c.cpus;
        if (c.segments > 0) {
            EXPECT_EQ(plan.segment_ends.back(), c.file_size);
        }
    }
}

// Every route, as another machine would choose it: plans of 1, 2, 8 and 16
// lanes on 1, 2 and 8 CPUs, over files held in memory (hashed after the
// search or beside it, with a thread or without) and searched in segments
// (hashed in place or read again). Each gives the reference's chunks for the
// whole file, fails in the reference's chunk where the data ends one byte
// short of the size queried, and reports a read error as one. The cases
// cover every route, which the test checks.
TEST(ChunkAndHashFile, EveryMachinesRoutesMatchTheReference) {
    // With fewer rounds, each machine runs one of the size sets, in turn.
    const bool every_set = vornak_test::rounds(8) == 8;
    size_t machine = 0;
    std::mt19937_64 rng(1616);
    const std::vector<uint8_t> files[] = {mixed_content(rng, 300 << 10), mixed_content(rng, 1 * MiB),
                                          mixed_content(rng, 9 * MiB + 333)};
    const ChunkSizes size_sets[] = {{16 << 10, 64 << 10, 256 << 10},
                                    {512 << 10, 2 << 20, 8 << 20},
                                    {100, 1024, 8192},
                                    {128 << 10, 512 << 10, 2 << 20}};
    const std::string unreadable = testing::TempDir();
    std::set<std::tuple<ChunkRoute, bool, bool>> routes_seen;
    for (const std::vector<uint8_t>& data : files) {
        const TempFile file(data);
        const FileAccess short_by_one = access_with_size(data.size() + 1);
        const FileAccess read_error{[&unreadable](const std::string&) { return InputFile::open(unreadable); },
                                    [&data](const InputFile&) { return uint64_t{data.size()}; }};
        for (const unsigned int lanes : {1u, 2u, 8u, 16u}) {
            const Sha256Plan plan = vornak_test::plan_with_lanes(lanes);
            for (const unsigned int cpus : {1u, 2u, 8u}) {
                const CpuFacts cpu(plan, cpus);
                const ChunkSizes* only = every_set ? nullptr : &size_sets[machine++ % std::size(size_sets)];
                for (const ChunkSizes& s : size_sets) {
                    if (only && &s != only) continue;
                    const ChunkRouteChoice route = choose_chunk_route(data.size(), s, lanes);
                    routes_seen.insert({route.route, route.hashed_during_search, route.hashed_during_search && cpus > 1});
                    SCOPED_TRACE(std::to_string(data.size()) + " bytes, " + std::to_string(lanes) + " lanes, " +
                                 std::to_string(cpus) + " cpus, min " + std::to_string(s.min_chunk) + ", route " +
                                 std::to_string(int(route.route)));
                    const auto chunk = [&](const FileAccess& files) {
                        return chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk, files, {}, cpu);
                    };
                    expect_reference_chunks(chunk(os_file_access()), data, s);
                    const CutScan truncated = find_cut_points_reference(memory_reader(data), data.size() + 1, s);
                    ASSERT_TRUE(truncated.truncated_chunk.has_value());
                    EXPECT_EQ(error_of([&] { chunk(short_by_one); }),
                              "Truncated read in chunk at offset " + std::to_string(*truncated.truncated_chunk));
                    EXPECT_EQ(error_of([&] { chunk(read_error); }), "Failed to read file: " + unreadable);
                }
            }
        }
    }
    if (!every_set) return;
    const std::set<std::tuple<ChunkRoute, bool, bool>> every_route = {
        {ChunkRoute::in_memory, false, false}, {ChunkRoute::in_memory, true, false},
        {ChunkRoute::in_memory, true, true}, {ChunkRoute::streamed_in_place, false, false},
        {ChunkRoute::streamed_read_again, false, false}};
    EXPECT_EQ(routes_seen, every_route);
}

// Sizes up to 2^64 - 1, where a sum or product of two of them wraps: the
// in-memory search plan still covers the file in order for every lane
// count, the in-place test is the wide-integer one, and the chunks are the
// reference's. Averages of 1 cut at every byte and stay on short files: no
// size arithmetic nears the limit there. With fewer rounds (emulators,
// sanitizers) the files of megabytes take every eighth set of sizes.
TEST(ChunkRoute, SizesNearTwoToThe64DoNotWrap) {
    const uint64_t values[] = {1, uint64_t{1} << 32, (uint64_t{1} << 63) - 1, uint64_t{1} << 63,
                               (uint64_t{1} << 63) + 1, ~uint64_t{0}};
    const int stride = 8 / vornak_test::rounds(8);
    int sets = 0;
    std::mt19937_64 rng(2064);
    for (const uint64_t file_size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, 3 * MiB, 16 * MiB, 16 * MiB + 1}) {
        std::vector<uint8_t> data(static_cast<size_t>(file_size));
        for (uint8_t& byte : data) byte = uint8_t(rng());
        const TempFile file(data);
        for (const uint64_t min : values)
            for (const uint64_t avg : values)
                for (const uint64_t max : values) {
                    if (avg < min || max < avg || (avg == 1 && file_size > 1000)) continue;
                    if (file_size > 1000 && sets++ % stride != 0) continue;
                    const ChunkSizes s{min, avg, max};
                    SCOPED_TRACE(std::to_string(file_size) + " " + std::to_string(min) + " " + std::to_string(avg) +
                                 " " + std::to_string(max));
                    for (const unsigned int lanes : {1u, 2u, 8u, 16u}) {
                        const unsigned __int128 chunk_span = (unsigned __int128)min + cut_mask(avg) + 1;
                        EXPECT_EQ(chunks_fill_lanes(s, tuning::in_place_segment, lanes),
                                  chunk_span <= tuning::in_place_segment / lanes);
                        const ChunkRouteChoice route = choose_chunk_route(file_size, s, lanes);
                        const SearchPlan plan = in_memory_search_plan(file_size, s, route.segment_size);
                        ASSERT_EQ(plan.skipped.size(), plan.segment_ends.size());
                        ASSERT_EQ(plan.segment_ends.empty(), file_size == 0);
                        if (file_size == 0) continue;
                        EXPECT_EQ(plan.segment_ends.back(), file_size);
                        EXPECT_TRUE(std::is_sorted(plan.segment_ends.begin(), plan.segment_ends.end(),
                                                   std::less_equal<uint64_t>()));
                        // Searched: exactly the positions a cut may end at,
                        // min_chunk .. file_size - min_chunk.
                        uint64_t searched_from = file_size, searched_to = 0;
                        for (size_t i = 0; i < plan.segment_ends.size(); ++i)
                            if (!plan.skipped[i]) {
                                searched_from = std::min(searched_from, i ? plan.segment_ends[i - 1] : 0);
                                searched_to = plan.segment_ends[i];
                            }
                        if ((unsigned __int128)2 * min > file_size) {
                            EXPECT_EQ(searched_to, 0u);
                        } else {
                            EXPECT_EQ(searched_from, min - 1);
                            EXPECT_EQ(searched_to, file_size - min);
                        }
                    }
                    expect_reference_chunks(chunk_and_hash_file(file.path(), min, avg, max), data, s);
                }
    }
}

TEST(ChunkAndHashFile, ChunksTileTheFileWithTheirHashes) {
    std::mt19937_64 rng(99);
    const std::vector<uint8_t> data = mixed_content(rng, 200000);
    const TempFile file(data);
    const ChunkSizes s{100, 1024, 8192};
    const std::vector<ChunkResult> chunks = chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk);
    ASSERT_GT(chunks.size(), 10u);
    expect_reference_chunks(chunks, data, s);
}

// Past one search segment, chunks this short are hashed from the bytes the
// search read, those crossing a segment's end through the lane hasher; the
// last segment ends off a 64-byte boundary.
TEST(ChunkAndHashFile, ShortChunksOfLargeFilesMatchTheReference) {
    std::mt19937_64 rng(2718);
    const std::vector<uint8_t> data = mixed_content(rng, 9 * MiB + 37);
    const TempFile file(data);
    for (const ChunkSizes& s : {ChunkSizes{1000, 4096, 30000}, ChunkSizes{16 << 10, 64 << 10, 256 << 10}}) {
        SCOPED_TRACE(s.min_chunk);
        expect_reference_chunks(chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk), data, s);
    }
}

// Files of one search segment are read into memory, searched only where a
// cut may lie and hashed from there: sizes around the bounds of that window
// (no cut possible below 2 * min_chunk), near-start positions (min_chunk
// under the mask's k bits), many chunks sharing the lanes, and searches just
// short of the lengths (512 KiB, 1 MiB) from which a thread hashes beside
// them, whose chunks are read again once the search is done.
TEST(ChunkAndHashFile, FilesHeldInMemoryMatchTheReference) {
    std::mt19937_64 rng(314);
    const ChunkSizes size_sets[] = {{1, 2, 3}, {5, 64, 100}, {100, 1024, 8192}, {16 << 10, 64 << 10, 256 << 10},
                                    {512 << 10, 2 << 20, 8 << 20}};
    for (const ChunkSizes& s : size_sets) {
        std::vector<size_t> lengths = {0, 1, static_cast<size_t>(s.min_chunk), static_cast<size_t>(2 * s.min_chunk - 1),
                                       static_cast<size_t>(2 * s.min_chunk), static_cast<size_t>(2 * s.min_chunk + 1)};
        lengths.push_back(static_cast<size_t>(std::min<uint64_t>(tuning::search_segment, 40 * s.max_chunk + rng() % 999)));
        for (const uint64_t searched : {uint64_t{512} << 10, uint64_t{1} << 20})
            lengths.push_back(static_cast<size_t>(2 * s.min_chunk + searched - 2));
        for (const size_t length : lengths) {
            const std::vector<uint8_t> data = mixed_content(rng, length);
            const TempFile file(data);
            SCOPED_TRACE(std::to_string(s.min_chunk) + " " + std::to_string(length));
            expect_reference_chunks(chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk), data, s);
        }
    }
}

// A file up to twice max_chunk (and 16 MiB) is read into memory too, its
// chunks hashed as the search shows how far they reach, on a thread beside
// the search: zero runs cut at max, content cuts, and the last chunk. Where
// the data ends early, in the searched part or in the tail the search passes
// over, the call fails in the chunk in progress, as the reference finds it.
TEST(ChunkAndHashFile, LongChunksHashedBesideTheSearch) {
    std::mt19937_64 rng(4242);
    const ChunkSizes s{512 << 10, 2 << 20, 8 << 20};
    const std::vector<uint8_t> data = mixed_content(rng, 12 * MiB + 5);
    const TempFile file(data);
    expect_reference_chunks(chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk), data, s);
    for (const uint64_t reported : {data.size() + 3 * MiB, data.size() + s.min_chunk / 2}) {
        const CutScan expected = find_cut_points_reference(memory_reader(data), reported, s);
        ASSERT_TRUE(expected.truncated_chunk);
        EXPECT_EQ(error_of([&] {
                      chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk,
                                          access_with_size(reported));
                  }),
                  "Truncated read in chunk at offset " + std::to_string(*expected.truncated_chunk))
            << reported;
    }
}

// Where the threads a call starts wait for a CPU (the machine busy), the
// calling thread does their part instead of waiting for them, and the
// chunks are the reference's. Here they are held back until the caller
// blocks, on a 2-lane plan and 2 CPUs (SHA extensions without AVX-512):
// short chunks hashed beside the search and in place, long chunks beside
// the search and read again, and a file of one chunk.
TEST(ChunkAndHashFile, ThreadsHeldBackLeaveTheirPartToTheCaller) {
    std::mt19937_64 rng(3737);
    const Sha256Plan plan = vornak_test::plan_with_lanes(2);
    const CpuFacts cpu(plan, 2);
    for (const size_t size : {1 * MiB, 9 * MiB + 333, 17 * MiB + 5})
        for (const ChunkSizes& s : {ChunkSizes{16 << 10, 64 << 10, 256 << 10}, ChunkSizes{512 << 10, 2 << 20, 8 << 20}}) {
            const std::vector<uint8_t> data = mixed_content(rng, size);
            const TempFile file(data);
            const std::vector<ChunkResult> expected = reference_chunks(data, s);
            const int exit_code = exit_code_with_threads_held_back([&] {
                const std::vector<ChunkResult> chunks =
                    chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk, os_file_access(), {}, cpu);
                return std::equal(chunks.begin(), chunks.end(), expected.begin(), expected.end(), same_chunk) ? 0 : 1;
            });
            if (exit_code == 4) GTEST_SKIP() << "no real-time policy here";
            EXPECT_EQ(exit_code, 0) << size << " bytes, min " << s.min_chunk;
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

// The file grew after the size query: the added bytes belong to no chunk,
// whether the file is cut or (under two minimum chunks) one chunk.
TEST(ChunkAndHashFile, BytesPastTheQueriedSizeAreIgnored) {
    std::mt19937_64 rng(5);
    const std::vector<uint8_t> data = mixed_content(rng, 5000);
    const TempFile file(data);
    const uint64_t queried = 3000;
    for (const ChunkSizes s : {ChunkSizes{64, 128, 512}, ChunkSizes{2048, 2048, 4096}}) {
        const std::vector<ChunkResult> chunks =
            chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk, access_with_size(queried));
        EXPECT_EQ(chunks.size() > 1, s.min_chunk == 64);
        EXPECT_EQ(chunks.back().offset + chunks.back().size, queried);
        EXPECT_GE(chunks.back().size, s.min_chunk);
        EXPECT_EQ(chunks.back().hash, SHA256::hash_bytes(data.data() + chunks.back().offset, chunks.back().size));
    }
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

namespace {

struct StopRequest {
    int after;
};

}  // namespace

// A hook that throws stops the call: that very exception leaves it, after
// every thread the call started is joined. The hook runs on the calling
// thread only.
TEST(ChunkAndHashFile, ThrowingPollHookStopsTheCall) {
    std::mt19937_64 rng(17);
    const TempFile file(mixed_content(rng, 48 * MiB));
    const size_t threads_before = thread_count_before();
    for (const int stop_after : {1, 2, 4, 9}) {
        int calls = 0;
        bool off_thread = false;
        const std::thread::id caller = std::this_thread::get_id();
        const PollHook hook = [&] {
            off_thread |= std::this_thread::get_id() != caller;
            if (++calls == stop_after) throw StopRequest{stop_after};
        };
        try {
            chunk_and_hash_file(file.path(), 16 << 10, 64 << 10, 256 << 10, os_file_access(), hook);
            ADD_FAILURE() << "the call ended without the hook's exception, after " << calls << " polls";
        } catch (const StopRequest& stop) {
            EXPECT_EQ(stop.after, stop_after);
        }
        EXPECT_FALSE(off_thread);
        EXPECT_LE(thread_count_settled(threads_before), threads_before) << stop_after;
    }
    // A hook that never throws changes nothing.
    int calls = 0;
    const std::vector<ChunkResult> polled =
        chunk_and_hash_file(file.path(), 16 << 10, 64 << 10, 256 << 10, os_file_access(), [&calls] { ++calls; });
    EXPECT_GT(calls, 10);
    const std::vector<ChunkResult> plain = chunk_and_hash_file(file.path(), 16 << 10, 64 << 10, 256 << 10);
    ASSERT_EQ(polled.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(polled[i].hash, plain[i].hash);
}

// A file truncated and regrown to the same bytes while the call runs (the hook
// runs between segments): the call either sees the whole file and returns its
// chunks, or meets the gap and fails naming the chunk it was in (a segment read
// while the file was short may lie past the short end). Never a chunk list of
// a file that never existed.
TEST(ChunkAndHashFile, FileTruncatedUnderTheCallFailsOrIsWhole) {
    std::mt19937_64 rng(23);
    const std::vector<uint8_t> data = mixed_content(rng, 40 * MiB);
    const TempFile file(data);
    const ChunkSizes s{16 << 10, 64 << 10, 256 << 10};
    const std::vector<uint64_t> cuts = find_cut_points_reference(memory_reader(data), data.size(), s).cuts;
    int failures = 0;
    for (int round = 0; round < 12; ++round) {
        const uint64_t short_size = rng() % data.size();
        const int shrink_at = 1 + round % 4, regrow_at = shrink_at + 1 + round % 3;
        int calls = 0;
        const PollHook hook = [&] {
            ++calls;
            if (calls == shrink_at) {
                ASSERT_EQ(::truncate(file.path().c_str(), off_t(short_size)), 0);
            }
            if (calls == regrow_at) {
                std::fstream out(file.path(), std::ios::binary | std::ios::in | std::ios::out);
                out.seekp(std::streamoff(short_size));
                out.write(reinterpret_cast<const char*>(data.data() + short_size),
                          std::streamsize(data.size() - short_size));
            }
        };
        const std::string error = error_of([&] {
            const std::vector<ChunkResult> chunks =
                chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk, os_file_access(), hook);
            ASSERT_EQ(chunks.size(), cuts.size());
            for (size_t i = 0; i < chunks.size(); ++i) {
                ASSERT_EQ(chunks[i].offset, cuts[i]);
                ASSERT_EQ(chunks[i].hash, SHA256::hash_bytes(data.data() + cuts[i], chunks[i].size));
            }
        });
        if (calls < regrow_at) {  // the call ended before the regrow
            calls = regrow_at - 1;
            hook();
        }
        if (error == "(no error)") continue;
        ++failures;
        const std::string prefix = "Truncated read in chunk at offset ";
        ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
        const uint64_t offset = std::stoull(error.substr(prefix.size()));
        EXPECT_TRUE(std::binary_search(cuts.begin(), cuts.end(), offset)) << error;
    }
    EXPECT_GT(failures, 0);
}

// The data ends before the queried size after the scan has cut past it: the
// call fails in the chunk in progress where the data ends, not with a last
// chunk running to the queried size.
TEST(ChunkAndHashFile, ShortDataFailsInTheChunkInProgress) {
    std::mt19937_64 rng(29);
    const std::vector<uint8_t> data = mixed_content(rng, 3 * MiB + 777);
    const TempFile file(data);
    const ChunkSizes s{4096, 16384, 65536};
    for (const uint64_t extra : {uint64_t{1}, uint64_t{5000}, uint64_t{20 * MiB}}) {
        const uint64_t queried = data.size() + extra;
        const CutScan expected = find_cut_points_reference(memory_reader(data), queried, s);
        ASSERT_TRUE(expected.truncated_chunk.has_value());
        EXPECT_EQ(error_of([&] {
                      chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk, access_with_size(queried));
                  }),
                  "Truncated read in chunk at offset " + std::to_string(*expected.truncated_chunk))
            << extra;
    }
}

// The same where the search is too short for a thread of its own, which the
// chunks are read for afresh once it is done: the data ends in the one chunk
// of a file under two minimum chunks, in the tail the search passes over, or
// in the searched bytes themselves.
TEST(ChunkAndHashFile, ShortDataOfASmallFileFailsInTheChunkInProgress) {
    std::mt19937_64 rng(31);
    const std::vector<uint8_t> data = mixed_content(rng, 300 << 10);
    const TempFile file(data);
    const struct {
        ChunkSizes sizes;
        uint64_t queried;
    } cases[] = {
        {{512 << 10, 2 << 20, 8 << 20}, (300 << 10) + 1},   // one chunk
        {{512 << 10, 2 << 20, 8 << 20}, 1000 << 10},        // one chunk, most of it missing
        {{4096, 16384, 65536}, (300 << 10) + 100},          // in the last chunk, past the search
        {{4096, 16384, 65536}, (300 << 10) + (64 << 10)},   // in the search
    };
    for (const auto& c : cases) {
        const ChunkSizes& s = c.sizes;
        const CutScan expected = find_cut_points_reference(memory_reader(data), c.queried, s);
        ASSERT_TRUE(expected.truncated_chunk.has_value());
        EXPECT_EQ(error_of([&] {
                      chunk_and_hash_file(file.path(), s.min_chunk, s.avg_chunk, s.max_chunk,
                                          access_with_size(c.queried));
                  }),
                  "Truncated read in chunk at offset " + std::to_string(*expected.truncated_chunk))
            << c.queried;
    }
}

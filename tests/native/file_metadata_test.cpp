#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>

#include "metadata/file_metadata.hpp"
#include "platform/file_access.hpp"

namespace {

namespace fs = std::filesystem;

// What a call produced: its value, or the text and code of its filesystem error.
struct Failure {
    std::string what;
    std::error_code code;
    bool operator==(const Failure&) const = default;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.what << " (code " << f.code.value() << ")"; }
using MetadataOutcome = std::variant<vornak::FileMetadata, Failure>;

template <class Call>
auto outcome(Call call) -> std::variant<decltype(call()), Failure> {
    try {
        return call();
    } catch (const fs::filesystem_error& e) {
        return Failure{e.what(), e.code()};
    }
}

bool equal_metadata(const MetadataOutcome& a, const MetadataOutcome& b) {
    if (a.index() != b.index()) return false;
    if (const auto* fa = std::get_if<Failure>(&a)) return *fa == std::get<Failure>(b);
    const auto& ma = std::get<vornak::FileMetadata>(a);
    const auto& mb = std::get<vornak::FileMetadata>(b);
    return ma.exists == mb.exists && ma.size == mb.size && ma.mtime_ns == mb.mtime_ns;
}

// The modification time given to the files below, and its count on the file
// clock (nanoseconds since 2174-01-01, 6437664000 s after the Unix epoch).
constexpr timespec file_time = {1700000000, 123456789};
constexpr int64_t file_time_ns = (1700000000 - 6437664000) * 1000000000 + 123456789;

class FileMetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vornak_meta_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "file.bin", std::ios::binary) << "some bytes";
        std::ofstream(dir / "empty.bin", std::ios::binary);
        const timespec times[2] = {file_time, file_time};
        for (const char* name : {"file.bin", "empty.bin"})
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
        fs::create_directory(dir / "subdir");
        fs::create_symlink(dir / "file.bin", dir / "link");
        fs::create_symlink(dir / "nowhere", dir / "dangling");
        fs::create_symlink(dir / "loop_b", dir / "loop_a");
        fs::create_symlink(dir / "loop_a", dir / "loop_b");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string at(const char* name) const { return (dir / name).string(); }

    // Every kind of path the probe must answer, with no files in the way.
    std::vector<std::string> every_kind_of_path() const {
        return {at("file.bin"),  at("empty.bin"), at("link"),     at("missing"),          "",
                (dir / "no_dir" / "f").string(),  (dir / "file.bin" / "f").string(),     at("dangling"),
                at("subdir"),    at("fifo"),      at("loop_a"),   "/" + std::string(5000, 'a')};
    }

    fs::path dir;
};

// The failure as the C library names the error, worded as the module words
// every filesystem error.
Failure failure(const char* operation, const std::string& path, int code) {
    return {std::string("filesystem error: ") + operation + ": " + std::strerror(code) + " [" + path + "]",
            std::error_code(code, std::generic_category())};
}

TEST_F(FileMetadataTest, ValuesAndErrorsForEveryKindOfPath) {
    const vornak::FileMetadata file{true, 10, file_time_ns};
    const vornak::FileMetadata nothing{};
    const std::string long_name = "/" + std::string(5000, 'a');
    const std::pair<std::string, MetadataOutcome> cases[] = {
        {at("file.bin"), file},
        {at("empty.bin"), vornak::FileMetadata{true, 0, file_time_ns}},
        {at("link"), file},
        {at("missing"), nothing},
        {"", nothing},
        {(dir / "no_dir" / "f").string(), nothing},
        {(dir / "file.bin" / "f").string(), nothing},  // ENOTDIR
        {at("dangling"), nothing},
        {at("subdir"), failure("cannot get file size", at("subdir"), EISDIR)},
        {at("fifo"), failure("cannot get file size", at("fifo"), ENOTSUP)},
        {at("loop_a"), failure("status", at("loop_a"), ELOOP)},
        {long_name, failure("status", long_name, ENAMETOOLONG)},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.substr(0, 200));
        EXPECT_TRUE(equal_metadata(outcome([&] { return vornak::get_file_metadata(path); }), expected));

        // compare_metadata: false where nothing is there, the same error where
        // the query fails, and true exactly for the values found.
        const auto compared = outcome([&] { return vornak::compare_metadata(path, 0, 0); });
        if (const auto* expected_failure = std::get_if<Failure>(&expected)) {
            ASSERT_TRUE(std::holds_alternative<Failure>(compared));
            EXPECT_EQ(std::get<Failure>(compared), *expected_failure);
            continue;
        }
        const auto& m = std::get<vornak::FileMetadata>(expected);
        EXPECT_EQ(std::get<bool>(compared), m.exists && m.size == 0 && m.mtime_ns == 0);
        if (!m.exists) continue;
        EXPECT_TRUE(vornak::compare_metadata(path, m.size, m.mtime_ns));
        EXPECT_FALSE(vornak::compare_metadata(path, m.size, m.mtime_ns + 1));
        EXPECT_FALSE(vornak::compare_metadata(path, m.size + 1, m.mtime_ns));
    }
}

TEST_F(FileMetadataTest, EmptyPathInAnErrorKeepsItsBrackets) {
    const auto found = outcome([] { return vornak::regular_file_size(""); });
    ASSERT_TRUE(std::holds_alternative<Failure>(found));
    EXPECT_EQ(std::get<Failure>(found), failure("cannot get file size", "", ENOENT));
}

#if defined(__GLIBCXX__)
// The module's messages are libstdc++'s texts, built without it. Where the
// module is built against libstdc++, its std::filesystem is the outside
// reference for every value and error: asked its own way, one query each
// (status, size, last-write time, whose clock is the file clock above).
vornak::FileMetadata metadata_by_std_filesystem(const std::string& path) {
    const fs::file_status st = fs::status(path);
    if (st.type() == fs::file_type::not_found) return {};
    const uint64_t size = fs::file_size(path);
    return {true, size, fs::last_write_time(path).time_since_epoch().count()};
}

TEST_F(FileMetadataTest, SameValuesAndErrorsAsLibstdcxxFilesystem) {
    for (const std::string& path : every_kind_of_path()) {
        SCOPED_TRACE(path.substr(0, 200));
        const MetadataOutcome expected = outcome([&] { return metadata_by_std_filesystem(path); });
        EXPECT_TRUE(equal_metadata(outcome([&] { return vornak::get_file_metadata(path); }), expected));
        if (const auto* failure = std::get_if<Failure>(&expected)) {
            EXPECT_EQ(std::get<Failure>(outcome([&] { return vornak::compare_metadata(path, 0, 0); })), *failure);
        }
        EXPECT_EQ(outcome([&] { return vornak::path_exists(path); }),
                  outcome([&] { return fs::exists(fs::status(path)); }));
        EXPECT_EQ(outcome([&] { return vornak::regular_file_size(path); }),
                  outcome([&] { return static_cast<uint64_t>(fs::file_size(path)); }));
    }
}
#endif

}  // namespace

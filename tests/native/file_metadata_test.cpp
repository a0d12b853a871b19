#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>

#include "file_metadata.hpp"

namespace {

namespace fs = std::filesystem;

// What a call produced: its value, or the text and code of its filesystem error.
struct Failure {
    std::string what;
    std::error_code code;
    bool operator==(const Failure&) const = default;
};
using MetadataOutcome = std::variant<vornak::FileMetadata, Failure>;

template <class Call>
auto outcome(Call call) -> std::variant<decltype(call()), Failure> {
    try {
        return call();
    } catch (const fs::filesystem_error& e) {
        return Failure{e.what(), e.code()};
    }
}

// The same questions asked the standard library's way, one query each
// (status, size, last-write time): the outside reference for every value and
// error of the single-query implementation.
vornak::FileMetadata metadata_by_std_filesystem(const std::string& path) {
    const fs::file_status st = fs::status(path);
    if (st.type() == fs::file_type::not_found) return {};
    const uint64_t size = fs::file_size(path);
    return {true, size, fs::last_write_time(path).time_since_epoch().count()};
}

bool equal_metadata(const MetadataOutcome& a, const MetadataOutcome& b) {
    if (a.index() != b.index()) return false;
    if (const auto* fa = std::get_if<Failure>(&a)) return *fa == std::get<Failure>(b);
    const auto& ma = std::get<vornak::FileMetadata>(a);
    const auto& mb = std::get<vornak::FileMetadata>(b);
    return ma.exists == mb.exists && ma.size == mb.size && ma.mtime_ns == mb.mtime_ns;
}

class MetadataAgainstStdFilesystem : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vornak_meta_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "file.bin", std::ios::binary) << "some bytes";
        std::ofstream(dir / "empty.bin", std::ios::binary);
        fs::create_directory(dir / "subdir");
        fs::create_symlink(dir / "file.bin", dir / "link");
        fs::create_symlink(dir / "nowhere", dir / "dangling");
        fs::create_symlink(dir / "loop_b", dir / "loop_a");
        fs::create_symlink(dir / "loop_a", dir / "loop_b");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(MetadataAgainstStdFilesystem, SameValuesAndErrorsForEveryKindOfPath) {
    const std::string cases[] = {
        (dir / "file.bin").string(),  (dir / "empty.bin").string(),  (dir / "link").string(),
        (dir / "missing").string(),   "",                            (dir / "no_dir" / "f").string(),
        (dir / "file.bin" / "f").string(), (dir / "dangling").string(), (dir / "subdir").string(),
        (dir / "fifo").string(),      (dir / "loop_a").string(),     "/" + std::string(5000, 'a'),
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path.substr(0, 200));
        const MetadataOutcome expected = outcome([&] { return metadata_by_std_filesystem(path); });
        EXPECT_TRUE(equal_metadata(outcome([&] { return vornak::get_file_metadata(path); }), expected));

        // compare_metadata: false where nothing is there, the same error where
        // the reference fails, and true exactly for the reference's values.
        const auto compared = outcome([&] { return vornak::compare_metadata(path, 0, 0); });
        if (const auto* failure = std::get_if<Failure>(&expected)) {
            ASSERT_TRUE(std::holds_alternative<Failure>(compared));
            EXPECT_EQ(std::get<Failure>(compared), *failure);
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

}  // namespace

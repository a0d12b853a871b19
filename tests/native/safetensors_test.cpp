#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "safetensors_layers.hpp"

namespace {

namespace fs = std::filesystem;

// A file under the temp directory, removed when the object goes away.
class TempFile {
public:
    explicit TempFile(const std::string& content)
        : path_(fs::temp_directory_path() /
                ("vornak_st_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".safetensors")) {
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { fs::remove(path_); }
    const std::string& path() const { return path_; }

private:
    static inline int counter = 0;
    std::string path_;
};

std::string with_length_prefix(uint64_t n, const std::string& rest) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return out + rest;
}

// Opens `content` whatever path is asked for, and reports it `extra` bytes
// longer than it is: the checks pass on the claimed size and the reads then
// run into the real end.
vornak::FileAccess longer_by(uint64_t extra, const std::string& content) {
    return vornak::FileAccess{
        [content](const std::string&) { return vornak::InputFile::open(content); },
        [extra](const vornak::InputFile& file) { return file.size() + extra; },
    };
}

}  // namespace

TEST(SafetensorsLayers, FileShorterThanItsCheckedSize) {
    const std::string header =
        R"({"ok": {"data_offsets": [0, 4]}, "aa": {"data_offsets": [100, 200]}, "zz": {"data_offsets": [4, 100]}})";
    const std::string partial = R"({"part": {"data_offsets": [2, 50]}})";
    struct Case {
        const char* what;
        std::string content;
        std::string message;  // "{path}" is replaced by the file's path
    };
    const Case cases[] = {
        {"length prefix cut short", "abcde", "Failed to read header size"},
        {"header cut short", with_length_prefix(50, "{}        "), "Failed to read JSON header"},
        // "zz" precedes "aa" in file order though not in key order; both lie
        // past the real end, and the first in file order is reported.
        {"ranges past the end", with_length_prefix(header.size(), header + "abcd"),
         "Truncated read for layer 'zz' in {path}"},
        {"range running into the end", with_length_prefix(partial.size(), partial + "abcd"),
         "Truncated read for layer 'part' in {path}"},
    };
    for (const Case& c : cases) {
        TempFile content(c.content);
        TempFile file(std::string(300, ' '));  // the path named in the call
        std::string expected = c.message;
        if (const size_t at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, file.path());
        // As many workers as the work and the CPUs allow (here one, on the
        // calling thread), and threads forced.
        for (const std::optional<unsigned int> workers : {std::optional<unsigned int>(), std::optional(3u)}) {
            try {
                vornak::split_and_hash_safetensors_with(file.path(), workers, longer_by(200, content.path()), {});
                ADD_FAILURE() << c.what << ": no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), expected) << c.what << (workers ? ", threads" : "");
            }
        }
    }
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "safetensors/safetensors_layers.hpp"
#include "sha256/sha256.hpp"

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

namespace {

// A safetensors file of uint8 layers "l000", "l001", ... of the given sizes,
// back to back in that order, with random bytes; `data` receives those bytes.
std::string layered_file(const std::vector<uint64_t>& sizes, std::string& data) {
    std::string header = "{";
    uint64_t offset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "l%03zu", i);
        header += std::string(i ? "," : "") + "\"" + name + "\": {\"dtype\": \"U8\", \"shape\": [" +
                  std::to_string(sizes[i]) + "], \"data_offsets\": [" + std::to_string(offset) + ", " +
                  std::to_string(offset + sizes[i]) + "]}";
        offset += sizes[i];
    }
    header += "}";
    data.resize(static_cast<size_t>(offset));
    uint64_t x = 88172645463325252ull;
    for (char& c : data) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    return with_length_prefix(header.size(), header) + data;
}

}  // namespace

// Short layers are read many to a span and long ones through the lanes:
// every layer's digest is its bytes' SHA-256, runs of empty, tiny, span-sized
// and long layers alike, on the calling thread and on threads.
TEST(SafetensorsLayers, ShortAndLongLayersHashAsTheirBytes) {
    std::vector<uint64_t> sizes = {0, 10, 70000, 5, 65536, 65537, 0, 0, 200000, 3};
    for (int i = 0; i < 700; ++i) sizes.push_back(i % 7 == 0 ? 0 : 1 + (i * 977) % 4096);
    sizes.push_back(1 << 20);
    std::string data;
    const TempFile file(layered_file(sizes, data));
    const uint64_t data_start = std::filesystem::file_size(file.path()) - data.size();
    for (const std::optional<unsigned int> workers : {std::optional(1u), std::optional(3u)}) {
        const std::vector<vornak::LayerResult> layers = vornak::split_and_hash_safetensors_with(
            file.path(), workers, vornak::os_file_access(), {});
        ASSERT_EQ(layers.size(), sizes.size() + 1);
        EXPECT_EQ(layers[0].name, "__header__");
        for (size_t i = 1; i < layers.size(); ++i) {
            const vornak::LayerResult& layer = layers[i];
            ASSERT_EQ(layer.size, sizes[i - 1]) << i;
            EXPECT_EQ(layer.hash, vornak::SHA256::hash_bytes(reinterpret_cast<const uint8_t*>(data.data()) +
                                                                 (layer.offset - data_start),
                                                             layer.size))
                << layer.name;
        }
    }
}

// Data that ends early fails in the first layer, in file order, that it
// leaves short: wherever the end falls, among short and long layers.
TEST(SafetensorsLayers, ShortDataFailsInTheFirstLayerLeftShort) {
    const std::vector<uint64_t> sizes = {100, 100000, 50, 70, 0, 90000, 30};
    std::string data;
    const std::string whole = layered_file(sizes, data);
    const uint64_t data_start = whole.size() - data.size();
    TempFile named(std::string(300, ' '));
    for (uint64_t kept = 0; kept < data.size(); kept += 997) {
        const TempFile content(whole.substr(0, static_cast<size_t>(data_start + kept)));
        uint64_t end = 0;
        size_t first_short = 0;
        while (end + sizes[first_short] <= kept) end += sizes[first_short++];
        char expected[64];
        std::snprintf(expected, sizeof expected, "Truncated read for layer 'l%03zu' in ", first_short);
        for (const std::optional<unsigned int> workers : {std::optional(1u), std::optional(3u)}) {
            try {
                vornak::split_and_hash_safetensors_with(named.path(), workers,
                                                        longer_by(data.size() - kept, content.path()), {});
                ADD_FAILURE() << kept << ": no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), expected + named.path()) << kept << " bytes kept";
            }
        }
    }
}

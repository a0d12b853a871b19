#pragma once
// A file of given bytes under the test temp directory, removed again when the
// object goes away.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornak_test {

class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& content)
        : path_(testing::TempDir() + "vornak_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++)) {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
        if (!out) throw std::runtime_error("cannot write " + path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    static inline std::atomic<int> counter_{0};
    std::string path_;
};

}  // namespace vornak_test

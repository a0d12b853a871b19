#pragma once
// Reader for the NIST CAVP SHA-256 response files in the shared test data.

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornak_test {

struct NistVector {
    std::vector<uint8_t> message;
    std::string digest;
};

inline std::string testdata_path(const std::string& relative) {
    return std::string(VORNAK_TESTDATA_DIR) + "/" + relative;
}

inline std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string value_of(const std::string& line) {
    const size_t eq = line.find(" = ");
    std::string v = line.substr(eq + 3);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
}

// The Len/Msg/MD triples of a ShortMsg or LongMsg file. `Len` is in bits; a
// zero length carries a placeholder byte that is not part of the message.
inline std::vector<NistVector> read_message_vectors(const std::string& file) {
    std::ifstream in(testdata_path(file));
    if (!in) throw std::runtime_error("missing test data " + file);
    std::vector<NistVector> vectors;
    std::string line;
    size_t bits = 0;
    NistVector current;
    while (std::getline(in, line)) {
        if (line.rfind("Len = ", 0) == 0) bits = std::stoul(value_of(line));
        else if (line.rfind("Msg = ", 0) == 0) {
            current.message = from_hex(value_of(line));
            current.message.resize(bits / 8);
        } else if (line.rfind("MD = ", 0) == 0) {
            current.digest = value_of(line);
            vectors.push_back(current);
        }
    }
    return vectors;
}

struct MonteCarlo {
    std::vector<uint8_t> seed;
    std::vector<std::string> checkpoints;
};

inline MonteCarlo read_monte_carlo(const std::string& file) {
    std::ifstream in(testdata_path(file));
    if (!in) throw std::runtime_error("missing test data " + file);
    MonteCarlo mc;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Seed = ", 0) == 0) mc.seed = from_hex(value_of(line));
        else if (line.rfind("MD = ", 0) == 0) mc.checkpoints.push_back(value_of(line));
    }
    return mc;
}

}  // namespace vornak_test

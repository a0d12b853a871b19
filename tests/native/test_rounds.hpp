#pragma once
// Rounds of a long randomized test. Under emulation (qemu) and
// ThreadSanitizer a round costs tens of times more; the scripts that run the
// tests there set VORNAK_FEWER_ROUNDS=1, and an eighth of the rounds still
// goes through every case a round varies.

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace vornak_test {

inline int rounds(int full) {
    const char* fewer = std::getenv("VORNAK_FEWER_ROUNDS");
    return fewer && std::string_view(fewer) == "1" ? std::max(1, full / 8) : full;
}

}  // namespace vornak_test

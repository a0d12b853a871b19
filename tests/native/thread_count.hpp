#pragma once
// How many threads this process has, for tests that check a call leaves none
// behind.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace vornak {

// Threads of this process, from /proc.
inline size_t thread_count() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator{}));
}

// The thread count once it has dropped to `expected`, or after a generous
// second: under an emulator a joined thread may leave the task list late.
inline size_t thread_count_settled(size_t expected) {
    for (int i = 0; i < 100 && thread_count() > expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return thread_count();
}

}  // namespace vornak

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

// The thread count to compare with after a call: no more threads than this
// means none was left behind. One thread is started and joined first:
// ThreadSanitizer's runtime starts a thread of its own with the process's
// first one, and under an emulator the joined one may still be counted.
inline size_t thread_count_before() {
    std::thread([] {}).join();
    return thread_count();
}

// Whether this build runs under ThreadSanitizer, whose runtime thread also
// counts against a process's thread limit.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif
#else
inline constexpr bool under_thread_sanitizer = false;
#endif

// The thread count once it has dropped to `expected`, or after a generous
// second: under an emulator a joined thread may leave the task list late.
inline size_t thread_count_settled(size_t expected) {
    for (int i = 0; i < 100 && thread_count() > expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return thread_count();
}

}  // namespace vornak

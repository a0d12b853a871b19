#pragma once
// How many threads this process has, for tests that check a call leaves none
// behind.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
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

// Runs `body` in a child process whose user may run at most `limit`
// threads (RLIMIT_NPROC, as a user other than root, so that the limit
// holds): 1 lets no new thread start, 2 at most one. The count is the user's
// across the system (and an emulator's own threads count too), so fewer may
// start. Returns the child's exit code: body's result, 3 where the limit
// could not be set, -1 where the child did not exit.
inline int exit_code_under_thread_limit(rlim_t limit, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const rlimit lim{limit, limit};
        if ((::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ||
            ::setrlimit(RLIMIT_NPROC, &lim) != 0)
            ::_exit(3);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs `body` in a child process where a new thread does not run until the
// calling thread blocks or yields: the child keeps to one CPU under the
// real-time FIFO policy, which its threads inherit at the same priority.
// So a test can see what a call does while its threads wait for a CPU, as
// they do on a busy machine. Returns the child's exit code: body's result,
// 4 where the policy could not be set (no privilege), -1 where the child did
// not exit.
inline int exit_code_with_threads_held_back(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        const sched_param priority{1};
        if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
            ::_exit(4);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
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

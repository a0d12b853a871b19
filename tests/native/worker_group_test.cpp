#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/worker_group.hpp"
#include "thread_count.hpp"

using vornak::WorkerGroup;

namespace {

// Waits until `count` reaches `value`, as a caller waits for its threads'
// work before it joins them (a job not yet begun at join() never runs).
template <class Count>
void wait_for(const std::atomic<Count>& count, Count value) {
    while (count < value) std::this_thread::yield();
}

}  // namespace

// Every thread runs the job once, and none is left once the group is gone,
// whether it was joined or just went out of scope.
TEST(WorkerGroup, RunsTheJobOnEachThreadAndJoinsOnEveryExit) {
    const size_t before = vornak::thread_count_before();
    std::atomic<int> runs{0};
    {
        WorkerGroup group;
        EXPECT_EQ(group.start(3, [&] { ++runs; }), 3u);
        EXPECT_EQ(group.start(2, [&] { runs += 10; }), 2u);
        EXPECT_EQ(group.running(), 5u);
        wait_for(runs, 23);
        group.join();
        EXPECT_EQ(runs, 23);
        EXPECT_EQ(group.running(), 0u);
        EXPECT_EQ(group.start(0, [&] { ++runs; }), 0u);
    }
    {
        WorkerGroup unjoined;
        unjoined.start(4, [&] { ++runs; });
        wait_for(runs, 27);
    }
    EXPECT_EQ(runs, 27);
    EXPECT_LE(vornak::thread_count_settled(before), before);
}

// A thread is withdrawn or runs its job, never both: withdrawn ones are
// counted out, and a job that began is waited for. Where the threads are
// held back until the caller blocks, every one of them is withdrawn, and
// none runs its job even once given the CPU.
TEST(WorkerGroup, WithdrawnThreadsNeverRunTheirJob) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> runs{0};
        WorkerGroup group;
        const unsigned int started = group.start(4, [&] { ++runs; });
        const unsigned int withdrawn = group.withdraw_unstarted();
        EXPECT_EQ(group.running(), started - withdrawn);
        group.join();
        EXPECT_EQ(runs, static_cast<int>(started - withdrawn));
    }
    // ThreadSanitizer's pthread_create waits until the new thread has begun.
    if (vornak::under_thread_sanitizer) GTEST_SKIP() << "ThreadSanitizer runs each new thread at once";
    const int exit_code = vornak::exit_code_with_threads_held_back([] {
        std::atomic<int> runs{0};
        WorkerGroup group;
        const unsigned int started = group.start(3, [&] { ++runs; });
        const unsigned int withdrawn = group.withdraw_unstarted();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the threads run now, and end
        group.join();
        return started == 3 && withdrawn == 3 && runs == 0 ? 0 : 1;
    });
    if (exit_code == 4) GTEST_SKIP() << "no real-time policy here";
    EXPECT_EQ(exit_code, 0);
}

// Threads get the group's small stack, not the process's default (often
// 8 MiB): address space for the buffers under a memory limit. ThreadSanitizer
// adds room of its own.
TEST(WorkerGroup, ThreadsHaveTheGroupsStackSize) {
    std::atomic<size_t> size{0};
    std::atomic<int> runs{0};
    WorkerGroup group;
    ASSERT_EQ(group.start(1, [&] {
        pthread_attr_t attributes;
        size_t bytes = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &bytes);
            pthread_attr_destroy(&attributes);
        }
        size = bytes;
        ++runs;
    }), 1u);
    wait_for(runs, 1);
    group.join();
    EXPECT_GE(size, WorkerGroup::thread_stack_bytes);
    EXPECT_LE(size, 2 * WorkerGroup::thread_stack_bytes);
}

// A job that throws does not end the process: the first exception is kept
// for the caller, the other threads run to their end.
TEST(WorkerGroup, KeepsTheFirstExceptionAJobLetsEscape) {
    std::atomic<int> finished{0};
    WorkerGroup group;
    group.start(4, [&] {
        if (finished++ % 2 == 0) throw std::runtime_error("job failed");
    });
    wait_for(finished, 4);
    group.join();
    EXPECT_EQ(finished, 4);
    ASSERT_TRUE(group.failure());
    try {
        std::rethrow_exception(group.failure());
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "job failed");
    }
    WorkerGroup clean;
    clean.start(2, [] {});
    clean.join();
    EXPECT_FALSE(clean.failure());
}

// Under a thread limit start() says how many threads the system let start:
// none with a limit of one, at most one with two (or fewer). The limit holds
// threads alive at once, so the jobs stay until start() has returned: one
// that ended at once would make room for the next.
TEST(WorkerGroup, RefusedThreadsAreCountedOut) {
    if (vornak::under_thread_sanitizer) GTEST_SKIP() << "ThreadSanitizer's own thread counts against the limit";
    for (const rlim_t limit : {1, 2}) {
        const int exit_code = vornak::exit_code_under_thread_limit(limit, [limit] {
            std::atomic<unsigned int> runs{0};
            std::atomic<bool> started_all{false};
            unsigned int started = 0;
            {
                WorkerGroup group;
                started = group.start(8, [&] {
                    while (!started_all) std::this_thread::yield();
                    ++runs;
                });
                started_all = true;
                wait_for(runs, started);
            }
            return started <= limit - 1 && runs == started ? 0 : 1;
        });
        EXPECT_EQ(exit_code, 0) << "limit " << limit;
    }
}

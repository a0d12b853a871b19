#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "thread_pool.hpp"

using vornak::ThreadPool;

namespace {

// A task that holds its worker until open() is called, so that everything
// submitted after it is still in the queue at a moment the test chooses.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> is_open = opened.get_future().share();
    void open() { opened.set_value(); }
    void wait() const { is_open.wait(); }
};

}  // namespace

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder) {
    std::vector<int> order;
    Gate gate;
    {
        ThreadPool pool(1);
        pool.enqueue([&gate] { gate.wait(); });
        for (int i = 0; i < 50; ++i) pool.enqueue([&order, i] { order.push_back(i); });
        gate.open();
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, ZeroThreadsGivesOneWorkerThatCompletesTasks) {
    ThreadPool pool(0);
    std::vector<std::future<std::thread::id>> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(pool.enqueue([] { return std::this_thread::get_id(); }));
    std::set<std::thread::id> seen;
    for (auto& f : ids) seen.insert(f.get());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(*seen.begin(), std::this_thread::get_id());
}

TEST(ThreadPool, EachFutureDeliversItsOwnTasksResult) {
    ThreadPool pool(8);
    std::vector<std::future<uint64_t>> results;
    // Uneven amounts of work so that tasks finish out of submission order.
    for (uint64_t i = 0; i < 200; ++i) {
        results.push_back(pool.enqueue([i] {
            uint64_t x = i;
            for (uint64_t k = 0; k < (i % 7) * 20000; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
            return i * 1000 + (x & 0);
        }));
    }
    for (uint64_t i = 0; i < 200; ++i) EXPECT_EQ(results[i].get(), i * 1000);
}

TEST(ThreadPool, ThrowingTaskReachesGetAndOthersComplete) {
    ThreadPool pool(2);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 10; ++i) {
        results.push_back(pool.enqueue([i]() -> int {
            if (i == 4) throw std::out_of_range("task 4 failed");
            return i;
        }));
    }
    for (int i = 0; i < 10; ++i) {
        if (i == 4) {
            try {
                results[i].get();
                ADD_FAILURE() << "task 4 did not throw";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "task 4 failed");
            }
        } else {
            EXPECT_EQ(results[i].get(), i);
        }
    }
}

TEST(ThreadPool, ForwardsMoveOnlyArguments) {
    ThreadPool pool(1);
    auto result = pool.enqueue([](std::unique_ptr<int> p) { return *p + 1; }, std::make_unique<int>(41));
    EXPECT_EQ(result.get(), 42);
}

// The first task keeps the only worker busy and probes the pool with enqueue
// until the destructor has started; everything queued meanwhile must still run,
// and the refused submission must not run.
TEST(ThreadPool, DestructorDrainsQueueAndRefusesNewTasks) {
    std::atomic<int> counted{0};
    std::atomic<int> probes_queued{0};
    std::atomic<int> probes_run{0};
    std::string refusal;
    {
        ThreadPool pool(1);
        pool.enqueue([&] {
            for (;;) {
                try {
                    pool.enqueue([&probes_run] { ++probes_run; });
                    ++probes_queued;
                } catch (const std::runtime_error& e) {
                    refusal = e.what();
                    return;
                }
                std::this_thread::yield();
            }
        });
        for (int i = 0; i < 50; ++i) pool.enqueue([&counted] { ++counted; });
    }
    EXPECT_EQ(counted.load(), 50);
    EXPECT_EQ(refusal, "enqueue on stopped ThreadPool");
    EXPECT_EQ(probes_run.load(), probes_queued.load());
}

TEST(ThreadPool, IdlePoolIsDestroyedWithoutTasks) {
    for (unsigned int workers : {0u, 1u, 4u}) {
        ThreadPool pool(workers);
    }
    SUCCEED();
}

// Caps the address space a little above what the process uses, so that only a
// few worker stacks fit, then starts a large pool. Exits 0 when the constructor
// threw the thread-start error; an unjoined std::thread left behind would
// abort the process through std::terminate instead.
[[noreturn]] void start_pool_under_address_cap() {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages == 0) std::_Exit(2);
    // statm counts pages, which are 16 or 64 KiB on some aarch64 kernels.
    const rlim_t limit = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (64ul << 20);
    const rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    try {
        ThreadPool pool(10000);
    } catch (const std::system_error&) {
        std::_Exit(0);
    }
    std::_Exit(1);
}

TEST(ThreadPoolDeathTest, RefusedThreadStartJoinsStartedWorkersAndThrows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_pool_under_address_cap(), testing::ExitedWithCode(0), "");
}

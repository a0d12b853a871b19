#pragma once
// A fixed set of worker threads for the tasks of one call: one FIFO queue
// under one mutex and one condition variable. The destructor runs every task
// still queued, then joins the workers.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "exception_state.hpp"

namespace vornak {

class ThreadPool {
public:
    // Starts max(threads, 1) workers. If the system refuses a thread part way,
    // the workers already running are stopped and joined before the error
    // leaves the constructor.
    explicit ThreadPool(unsigned int threads) {
        const unsigned int count = threads == 0 ? 1 : threads;
        workers.reserve(count);
        try {
            for (unsigned int i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
        } catch (...) {
            stop_and_join();
            throw;
        }
    }

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    ~ThreadPool() { stop_and_join(); }

    // The callable and its arguments are stored as decayed copies and invoked
    // once as rvalues (like std::async), so move-only arguments work and the
    // future's type is the type of the call that actually runs.
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
        using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            [f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable -> R {
                return std::invoke(std::move(f), std::move(args)...);
            });
        std::future<R> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(pending_mutex);
            if (stopping) throw std::runtime_error("enqueue on stopped ThreadPool");
            pending.emplace_back([task] { (*task)(); });
        }
        wakeup.notify_one();
        return result;
    }

private:
    void work() {
        reserve_exception_state();
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(pending_mutex);
                wakeup.wait(lock, [this] { return stopping || !pending.empty(); });
                if (stopping && pending.empty()) return;
                task = std::move(pending.front());
                pending.pop_front();
            }
            task();
        }
    }

    void stop_and_join() {
        {
            std::lock_guard<std::mutex> lock(pending_mutex);
            stopping = true;
        }
        wakeup.notify_all();
        for (std::thread& worker : workers) worker.join();
    }

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> pending;
    std::mutex pending_mutex;
    std::condition_variable wakeup;
    bool stopping = false;
};

}  // namespace vornak

#pragma once
// The shape every parallel hasher shares: one task per unit of work (leaf,
// chunk, layer) on a pool that lives for the call, results collected in
// submission order, and a cancellation flag so that after the first failure
// the tasks still queued return at once without touching the file.

#include <atomic>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "thread_pool.hpp"

namespace vornak {

template <class Result>
class OrderedTasks {
public:
    explicit OrderedTasks(unsigned int workers) : pool(workers) {}

    // Queues `work()`. A task that starts after the flag is set returns an
    // empty Result without running `work`; a task whose work throws sets the
    // flag before the exception goes into its future.
    template <class Work>
    void submit(Work work) {
        futures.push_back(pool.enqueue([cancelled = cancelled, work = std::move(work)]() -> Result {
            if (cancelled->load()) return Result{};
            try {
                return work();
            } catch (...) {
                cancelled->exchange(true);
                throw;
            }
        }));
    }

    // Waits for every task in submission order. The first stored failure met
    // sets the flag and propagates; the pool then drains and joins while the
    // exception unwinds through the owner of this object.
    std::vector<Result> collect() {
        std::vector<Result> results;
        results.reserve(futures.size());
        try {
            for (std::future<Result>& f : futures) results.push_back(f.get());
        } catch (...) {
            cancelled->exchange(true);
            throw;
        }
        return results;
    }

private:
    // Declared before the futures so that they are released first and the
    // pool's destructor (which runs what is queued and joins) comes last.
    ThreadPool pool;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::future<Result>> futures;
};

}  // namespace vornak

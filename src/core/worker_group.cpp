#include "worker_group.hpp"

#include <system_error>

#include "exception_state.hpp"

namespace vornak {

unsigned int WorkerGroup::start(unsigned int count, const std::function<void()>& job) {
    unsigned int started = 0;
    try {
        threads_.reserve(threads_.size() + count);
        for (; started < count; ++started)
            threads_.emplace_back([this, job] {
                reserve_exception_state();
                try {
                    job();
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(failure_mutex_);
                    if (!failure_) failure_ = std::current_exception();
                }
            });
    } catch (const std::system_error&) {
        // Refused: the threads that did start share the work, and with none
        // the calling thread does it all.
    } catch (const std::bad_alloc&) {
        // No memory for a thread's bookkeeping: as good as refused.
    }
    return started;
}

void WorkerGroup::join() noexcept {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace vornak

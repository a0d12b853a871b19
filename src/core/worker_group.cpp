#include "worker_group.hpp"

#include <memory>

#include "exception_state.hpp"

namespace vornak {

// What a new thread runs, owned by the thread once it has started.
struct WorkerGroup::Start {
    WorkerGroup* group;
    std::function<void()> job;
};

void* WorkerGroup::run(void* start) {
    const std::unique_ptr<Start> owned(static_cast<Start*>(start));
    reserve_exception_state();
    try {
        owned->job();
    } catch (...) {
        const std::lock_guard<std::mutex> lock(owned->group->failure_mutex_);
        if (!owned->group->failure_) owned->group->failure_ = std::current_exception();
    }
    return nullptr;
}

unsigned int WorkerGroup::start(unsigned int count, const std::function<void()>& job) {
    unsigned int started = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    try {
        pthread_attr_setstacksize(&attributes, thread_stack_bytes);
        threads_.reserve(threads_.size() + count);
        for (; started < count; ++started) {
            auto start = std::make_unique<Start>(Start{this, job});
            pthread_t thread;
            // Refused (a process or memory limit): the threads that did start
            // share the work, and with none the calling thread does it all.
            if (pthread_create(&thread, &attributes, &WorkerGroup::run, start.get()) != 0) break;
            start.release();  // the thread's now
            threads_.push_back(thread);
        }
    } catch (const std::bad_alloc&) {
        // No memory for a thread's bookkeeping: as good as refused.
    }
    pthread_attr_destroy(&attributes);
    return started;
}

void WorkerGroup::join() noexcept {
    for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
    threads_.clear();
}

}  // namespace vornak

#pragma once
// How a long call lets its caller stop it. The caller hands in a poll hook;
// the call runs it on the calling thread between pieces of its own work and
// while it waits for its workers, at least every poll_interval. To cancel, the
// hook throws: the call then stops its workers, joins them, closes its file
// and lets that exception leave unchanged. An empty hook is never called, and
// a call given none behaves exactly as without polling.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vornak {

using PollHook = std::function<void()>;

// Comfortably below the 50 ms a user may wait after Ctrl-C, and long enough
// that polling costs nothing measurable.
inline constexpr std::chrono::milliseconds poll_interval{20};

inline void poll(const PollHook& hook) {
    if (hook) hook();
}

// Waits on `ready` (with `lock` held) until `done()` holds, running the
// hook every poll_interval meanwhile with the lock released. A hook that
// throws leaves the lock released.
template <class Done>
void wait_polling(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, Done done,
                  const PollHook& hook) {
    while (!ready.wait_for(lock, poll_interval, done)) {
        lock.unlock();
        poll(hook);
        lock.lock();
    }
}

}  // namespace vornak

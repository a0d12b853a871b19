#pragma once
// How a long call lets its caller stop it. The caller hands in a poll hook;
// the call runs it on the calling thread between pieces of its own work and
// while it waits for its workers, at least every poll_interval. To cancel, the
// hook throws: the call then stops its workers, joins them, closes its file
// and lets that exception leave unchanged. An empty hook is never called, and
// a call given none behaves exactly as without polling.

#include <chrono>
#include <functional>

namespace vornak {

using PollHook = std::function<void()>;

// Comfortably below the 50 ms a user may wait after Ctrl-C, and long enough
// that polling costs nothing measurable.
inline constexpr std::chrono::milliseconds poll_interval{20};

inline void poll(const PollHook& hook) {
    if (hook) hook();
}

}  // namespace vornak

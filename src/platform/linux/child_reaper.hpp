#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace korvo::platform::linux_impl {

// Waits for the program's children on one thread for all of them: a child
// that is waited for holds no thread of its own. Each child is watched
// through a process descriptor (polled with the others); where the system
// has none to give, it is looked at every tenth of a second.
class ChildReaper {
public:
    // The process's one reaper; its thread starts with the first child.
    static ChildReaper& instance();

    // Watches the child `pid` and reaps it when it ends. `ended` (if any)
    // runs once on the reaper's thread: with the child's exit status (128 +
    // the signal's number when a signal ended it) when it ends before
    // `deadline`, else with none at the deadline, the child then still being
    // reaped when it ends. Throws std::system_error when the reaper's thread
    // cannot be started.
    void watch(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
               std::function<void(std::optional<int>)> ended);

    struct State;

private:
    ChildReaper();
    State* state_;
};

}  // namespace korvo::platform::linux_impl

/*
 * Reaps the program's children from one detached thread. watch() queues a child under the mutex
 * and bumps an eventfd. The thread moves queued children into its own list, polls their process
 * descriptors along with the eventfd, then checks each child with a non-blocking waitpid.
 * Callbacks are collected during that scan and run afterwards, each at most once, for an exit or
 * for a passed deadline.
 */
#include "platform/linux/child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvo::platform::linux_impl {

namespace {

using Clock = std::chrono::steady_clock;

// Where the headers lack the pidfd_open call number, this fails as unsupported, and the child is
// then checked on a 100 ms poll timeout instead.
int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Exit code 3 gives 3, and death by signal 9 gives 137; any other status gives 1.
int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1; }

struct Child {
    pid_t pid = 0;
    int fd = -1;  // its process descriptor; -1 where there is none
    std::optional<Clock::time_point> deadline;
    std::function<void(std::optional<int>)> ended;  // empty once it has run
};

}  // namespace

struct ChildReaper::State {
    std::mutex m;
    std::vector<Child> incoming;  // handed to the thread
    int wake = -1;                // an eventfd that tells the thread of them
    bool started = false;

    void run() {
        std::vector<Child> children;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lk(m);
                for (auto& c : incoming) children.push_back(std::move(c));
                incoming.clear();
            }
            auto now = Clock::now();
            int timeout = -1;
            // The wake descriptor is always first, so fds[0] stands for it below. A child without
            // a descriptor sets the timeout to 100 ms, and its own pending deadline can lower it:
            // a deadline 250.4 ms away rounds up to 251, and one already past gives 0.
            fds.assign(1, pollfd{wake, POLLIN, 0});
            for (const auto& c : children) {
                if (c.fd >= 0) fds.push_back(pollfd{c.fd, POLLIN, 0});
                else timeout = 100;
                if (c.ended && c.deadline) {
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(*c.deadline - now).count();
                    left = std::max<long long>(left, 0);
                    if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
                }
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) timeout = 100;
            // Draining the counter keeps the eventfd from staying readable, which would wake poll
            // at once every round.
            if (fds[0].revents & POLLIN) {
                std::uint64_t n;
                (void)!::read(wake, &n, sizeof n);
            }
            now = Clock::now();
            std::vector<std::pair<std::function<void(std::optional<int>)>, std::optional<int>>> calls;
            for (auto it = children.begin(); it != children.end();) {
                int st = 0;
                pid_t r = ::waitpid(it->pid, &st, WNOHANG);
                // ECHILD means the process can no longer be waited for as a child, so its callback
                // gets no status.
                if (r == it->pid || (r < 0 && errno == ECHILD)) {
                    // Ended (or reaped elsewhere, when the program ends its children).
                    if (it->ended) calls.emplace_back(std::move(it->ended), r == it->pid ? std::optional<int>(exit_status(st)) : std::nullopt);
                    if (it->fd >= 0) ::close(it->fd);
                    it = children.erase(it);
                    continue;
                }
                // At the deadline the callback runs with no status and is emptied, so it never
                // runs again. The child stays listed until waitpid reaps it.
                if (it->ended && it->deadline && now >= *it->deadline) {
                    calls.emplace_back(std::move(it->ended), std::nullopt);
                    it->ended = nullptr;
                }
                ++it;
            }
            for (auto& [ended, status] : calls) {
                // An exception escaping the thread's function would end the program through
                // std::terminate, so each callback's exception is swallowed.
                try {
                    ended(status);
                } catch (...) {
                    // what a caller does with the news is its own
                }
            }
        }
    }
};

ChildReaper::ChildReaper() : state_(new State) {}  // lives as long as the process

ChildReaper& ChildReaper::instance() {
    // Never deleted, because the detached thread keeps using its State for the life of the
    // process.
    static ChildReaper* reaper = new ChildReaper;
    return *reaper;
}

void ChildReaper::watch(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::function<void(std::optional<int>)> ended) {
    // The descriptor is opened before the lock is taken, and each failure path below closes it.
    Child c{pid, open_process_descriptor(pid), deadline, std::move(ended)};
    std::lock_guard lk(state_->m);
    if (!state_->started) {
        state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state_->wake < 0) {
            if (c.fd >= 0) ::close(c.fd);
            throw std::system_error(errno, std::generic_category(), "the child reaper cannot be started");
        }
        try {
            std::thread([s = state_] { s->run(); }).detach();
        } catch (...) {
            if (c.fd >= 0) ::close(c.fd);
            ::close(state_->wake);
            state_->wake = -1;
            throw;
        }
        // Set only once the thread is running, so a failed start is tried again by the next call.
        state_->started = true;
    }
    state_->incoming.push_back(std::move(c));
    // Adding 1 to the eventfd wakes the thread's poll, so it picks up the new child.
    std::uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
}

}  // namespace korvo::platform::linux_impl

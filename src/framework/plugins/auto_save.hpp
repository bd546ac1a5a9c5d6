#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/runtime.hpp"

namespace korvo::fw {

// The timer of a store's auto-save, on `clock`'s time: a change makes a save
// due some time after it (a later change moves that time on), and one thread,
// started with the first change, runs the save once its time has come. The
// thread holds the timer, not the store: its save answers false once the store
// is gone, which ends the thread.
class AutoSaveTimer : public std::enable_shared_from_this<AutoSaveTimer> {
public:
    explicit AutoSaveTimer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    // Makes a save due `delay` from now; nothing once stopped. The first
    // time, starts the thread that runs `save`.
    void schedule(std::chrono::milliseconds delay, std::function<bool()> save);
    // No save is due any more (the caller writes now).
    void cancel();
    // Ends the auto-save: later changes are not saved by it. True when a save
    // was due.
    bool stop();

private:
    void run(const std::function<bool()>& save);

    std::shared_ptr<Clock> clock_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    bool started_ = false;
    bool stopping_ = false;
};

}  // namespace korvo::fw

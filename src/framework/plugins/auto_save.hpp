#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/runtime.hpp"

namespace korvo::fw {

// The timer of a store's auto-save, on a set of timers shared by every
// store (the runtime's): a change makes a save due some time after it (a
// later change moves that time on), and the save runs on the timers' thread
// once its time has come. The timer holds the save, which holds the store
// only weakly, so a store nobody holds any more is not kept by its timer.
class AutoSaveTimer {
public:
    explicit AutoSaveTimer(std::shared_ptr<Timers> timers) : timers_(std::move(timers)) {}
    ~AutoSaveTimer();
    AutoSaveTimer(const AutoSaveTimer&) = delete;
    AutoSaveTimer& operator=(const AutoSaveTimer&) = delete;

    // Makes a save due `delay` from now, in place of one due before; nothing
    // once stopped.
    void schedule(std::chrono::milliseconds delay, std::function<void()> save);
    // No save is due any more (the caller writes now).
    void cancel();
    // Ends the auto-save: later changes are not saved by it. True when a save
    // was due.
    bool stop();

private:
    // Takes the due save off the timers; true when one was due. `m_` held.
    bool cancel_locked();

    std::shared_ptr<Timers> timers_;
    std::mutex m_;
    std::optional<Timers::Id> due_;
    bool stopping_ = false;
};

}  // namespace korvo::fw

/*
 * Keeps at most one pending save on the shared timers, guarded by m_. schedule replaces the
 * pending save, stop sets a flag that turns later schedules into no-ops, and the destructor
 * cancels whatever is still due.
 */
#include "framework/plugins/auto_save.hpp"

namespace korvo::fw {

AutoSaveTimer::~AutoSaveTimer() {
    std::lock_guard lk(m_);
    cancel_locked();
}

bool AutoSaveTimer::cancel_locked() {
    if (!due_) return false;
    // Timers::cancel's answer is passed on; due_ is cleared in every case.
    bool was_due = timers_->cancel(*due_);
    due_.reset();
    return was_due;
}

void AutoSaveTimer::schedule(std::chrono::milliseconds delay, std::function<void()> save) {
    std::lock_guard lk(m_);
    if (stopping_) return;  // closed: only an explicit save writes
    // The earlier save is cancelled first, so a burst of changes leaves only the last one pending.
    cancel_locked();
    due_ = timers_->after(delay, std::move(save));
}

void AutoSaveTimer::cancel() {
    std::lock_guard lk(m_);
    cancel_locked();
}

bool AutoSaveTimer::stop() {
    std::lock_guard lk(m_);
    // A second stop returns false without touching the timers.
    if (stopping_) return false;
    stopping_ = true;
    return cancel_locked();
}

}  // namespace korvo::fw

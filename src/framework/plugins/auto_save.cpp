#include "framework/plugins/auto_save.hpp"

#include <thread>

namespace korvo::fw {

void AutoSaveTimer::schedule(std::chrono::milliseconds delay, std::function<bool()> save) {
    std::lock_guard lk(m_);
    if (stopping_) return;  // closed: only an explicit save writes
    due_ = clock_->now() + delay;
    if (!started_) {
        started_ = true;
        std::thread([self = shared_from_this(), save = std::move(save)] { self->run(save); }).detach();
    }
    cv_.notify_all();
}

void AutoSaveTimer::cancel() {
    std::lock_guard lk(m_);
    due_.reset();
}

bool AutoSaveTimer::stop() {
    std::lock_guard lk(m_);
    bool pending = due_.has_value() && !stopping_;
    stopping_ = true;
    cv_.notify_all();
    return pending;
}

void AutoSaveTimer::run(const std::function<bool()>& save) {
    std::unique_lock lk(m_);
    while (!stopping_) {
        if (!due_) {
            cv_.wait(lk);
            continue;
        }
        // Sleep until the time due, then look again: a later change has
        // moved it on, a save or close has taken it away.
        if (auto left = *due_ - clock_->now(); left > std::chrono::steady_clock::duration::zero()) {
            lk.unlock();
            try {
                clock_->sleep_for(std::chrono::ceil<Millis>(left));
            } catch (const std::exception&) {
                // a clock that refuses to sleep ends the auto-save
                return;
            }
            lk.lock();
            continue;
        }
        lk.unlock();
        if (!save()) return;
        lk.lock();
    }
}

}  // namespace korvo::fw

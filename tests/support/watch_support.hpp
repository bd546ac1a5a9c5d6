#pragma once
// Helpers for the watched-folder tests: a quiet timer whose time the test
// moves on, and waits for conditions.
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "sync/watch.hpp"

namespace korvo::test {

using namespace std::chrono_literals;

// The loop's quiet timer on a test's time: the loop takes every queued change
// first, and the quiet period ends only when the test lets time pass.
class ManualQuiet final : public sync::QuietTimer {
public:
    ManualQuiet() = default;
    // The time that advance() lets pass also passes on `clock` (the app's).
    explicit ManualQuiet(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    Wake next(sync::ChangeChannel& changes, std::optional<sync::FileChange>& out, fw::Millis quiet) override {
        std::unique_lock lk(m_);
        channel_ = &changes;
        quiet_ = quiet;
        elapsed_ = fw::Millis(0);  // a fresh timer every cycle
        waiting_ = true;
        ++parks_;
        cv_.notify_all();
        for (;;) {
            if ((out = changes.try_recv())) {
                waiting_ = false;
                ++received_;
                paths_.push_back(out->path);
                cv_.notify_all();
                return Wake::Change;
            }
            if (elapsed_ >= quiet_) {
                waiting_ = false;
                ++timers_;
                cv_.notify_all();
                return Wake::Timer;
            }
            cv_.wait_for(lk, 10ms);  // changes arrive without a signal here
        }
    }

    // Lets `d` pass once the loop waits with nothing queued, and returns
    // when the loop waits again (after a batch, when the time ran out).
    bool advance(fw::Millis d, std::chrono::milliseconds wait = 30s, bool until_waiting_again = true) {
        std::unique_lock lk(m_);
        auto idle = [&] { return waiting_ && channel_ && channel_->size() == 0; };
        if (!cv_.wait_for(lk, wait, idle)) return false;
        const auto parks = parks_;
        elapsed_ += d;
        if (clock_) clock_->advance(d);
        cv_.notify_all();
        if (elapsed_ < quiet_ || !until_waiting_again) return true;
        return cv_.wait_for(lk, wait, [&] { return parks_ > parks && waiting_; });
    }
    // The quiet period ends now.
    bool fire(std::chrono::milliseconds wait = 30s) { return advance(sync::quiet_period, wait); }
    // The quiet period ends now; does not wait for the batch.
    bool fire_nowait() { return advance(sync::quiet_period, 30s, false); }

    // Waits until the loop has begun waiting for changes: it has taken
    // stock of its folders by then.
    bool wait_parked(std::chrono::milliseconds wait = 20s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, wait, [&] { return parks_ > 0; });
    }
    // Waits until the loop has taken `n` changes since it began.
    bool wait_received(std::size_t n, std::chrono::milliseconds wait = 20s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, wait, [&] { return received_ >= n; });
    }
    // Waits until the loop has taken a change of `path`.
    bool wait_path(const std::string& path, std::chrono::milliseconds wait = 20s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, wait, [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
    }
    std::vector<std::string> paths() {
        std::lock_guard lk(m_);
        return paths_;
    }
    std::size_t received() {
        std::lock_guard lk(m_);
        return received_;
    }
    std::size_t timer_wakes() {
        std::lock_guard lk(m_);
        return timers_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    sync::ChangeChannel* channel_ = nullptr;
    fw::Millis quiet_{0}, elapsed_{0};
    bool waiting_ = false;
    std::size_t parks_ = 0, received_ = 0, timers_ = 0;
    std::vector<std::string> paths_;
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace korvo::test

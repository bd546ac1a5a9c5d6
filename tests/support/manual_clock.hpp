#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/runtime.hpp"

namespace korvo::test {

// A clock that moves only when the test says so. Its sleeps wait for the
// test to advance the time past their end.
class ManualClock : public fw::Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lk(m_);
        return now_;
    }
    void sleep_for(fw::Millis d) override {
        std::unique_lock lk(m_);
        auto end = now_ + d;
        ++sleeps_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return now_ >= end; });
    }
    void advance(fw::Millis d) {
        std::lock_guard lk(m_);
        now_ += d;
        cv_.notify_all();
    }
    // Waits (20 s at most) until `n` sleeps have begun since the start;
    // false when they have not.
    bool wait_for_sleeps(int n) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return sleeps_ >= n; });
    }
    int sleeps() const {
        std::lock_guard lk(m_);
        return sleeps_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point now_{};
    int sleeps_ = 0;
};

}  // namespace korvo::test

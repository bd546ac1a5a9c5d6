#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/runtime.hpp"

namespace korvo::test {

// A clock that moves only when the test says so. Its sleeps wait for the
// test to advance the time past their end.
// Made with `Moves::also_by_itself`, it also runs on as the system's clock
// does and its sleeps are real: for a test that moves the time on by hand
// among an application that sleeps and waits as it would.
class ManualClock : public fw::Clock {
public:
    enum class Moves { by_hand, also_by_itself };
    explicit ManualClock(Moves moves = Moves::by_hand) : moves_(moves) {}

    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lk(m_);
        if (moves_ == Moves::also_by_itself) return std::chrono::steady_clock::now() + now_.time_since_epoch();
        return now_;
    }
    void sleep_for(fw::Millis d) override {
        if (moves_ == Moves::also_by_itself) {
            {
                std::lock_guard lk(m_);
                ++sleeps_;
                cv_.notify_all();
            }
            std::this_thread::sleep_for(d);
            return;
        }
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
    Moves moves_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point now_{};
    int sleeps_ = 0;
};

}  // namespace korvo::test

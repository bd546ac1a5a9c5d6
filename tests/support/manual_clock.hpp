#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/runtime.hpp"

namespace korvo::test {

// A clock that moves when the test says so. Its sleeps wait for the test to
// advance the time past their end, or pass at once, or last as long as they
// ask (a runtime's timers that may poll). Made with `Sleeps::RealAndRuns`,
// the time also runs on as the system's clock does: for a test that moves
// the time on by hand among an application that sleeps and waits as it would.
class ManualClock : public fw::Clock {
public:
    enum class Sleeps {
        Wait,         // until the test has advanced the time past their end
        Pass,         // not at all: each moves the time on by its length
        Real,         // as long as they ask; the time starts at the steady clock's
        RealAndRuns,  // as long as they ask, and the time runs on by itself
    };
    explicit ManualClock(Sleeps sleeps = Sleeps::Wait) : sleeps_kind_(sleeps) {
        if (sleeps == Sleeps::Real) now_ = std::chrono::steady_clock::now();
    }

    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lk(m_);
        if (sleeps_kind_ == Sleeps::RealAndRuns) return std::chrono::steady_clock::now() + now_.time_since_epoch();
        return now_;
    }
    void sleep_for(fw::Millis d) override {
        std::unique_lock lk(m_);
        const auto end = now_ + d;
        ++sleeps_;
        slept_.push_back(d);
        if (sleeps_kind_ == Sleeps::Pass) now_ = end;
        cv_.notify_all();
        if (sleeps_kind_ == Sleeps::Wait) {
            cv_.wait(lk, [&] { return now_ >= end; });
        } else if (sleeps_kind_ == Sleeps::Real || sleeps_kind_ == Sleeps::RealAndRuns) {
            lk.unlock();
            std::this_thread::sleep_for(d);
        }
    }
    void advance(std::chrono::steady_clock::duration d) {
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
    // The length of every sleep begun so far, in order.
    std::vector<fw::Millis> slept() const {
        std::lock_guard lk(m_);
        return slept_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    const Sleeps sleeps_kind_;
    std::chrono::steady_clock::time_point now_{};
    int sleeps_ = 0;
    std::vector<fw::Millis> slept_;
};

}  // namespace korvo::test

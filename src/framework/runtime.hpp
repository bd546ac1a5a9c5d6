#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace korvo::fw {

using Millis = std::chrono::milliseconds;

// Time and chance, injectable so tests need no real waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
    virtual void sleep_for(Millis d) { std::this_thread::sleep_for(d); }
    virtual std::uint64_t random_below(std::uint64_t n);
};

// Runs tasks. Every task gets a thread of its own so that no task (a blocking
// dialog, a long upload) can starve another. An exception never leaves a task:
// it is logged and the task ends.
class Runtime {
public:
    explicit Runtime(std::shared_ptr<Clock> clock = std::make_shared<Clock>());
    virtual ~Runtime() = default;

    // Throws std::system_error when no thread can be started for the task.
    virtual void spawn(std::function<void()> task);

    // Runs work on another thread and hands back its result.
    template <class F>
    auto spawn_blocking(F f) -> std::future<decltype(f())> {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        return fut;
    }

    void sleep_for(Millis d) { clock_->sleep_for(d); }
    Clock& clock() { return *clock_; }

    // Number of tasks started and not yet ended (for tests and diagnostics).
    int running() const;

private:
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<std::atomic<int>> running_;
};

// A bounded multi-producer channel with a non-blocking send.
template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    // False when the channel is full or closed; the value is not queued.
    bool try_send(T value) {
        std::lock_guard lk(m_);
        if (closed_ || q_.size() >= capacity_) return false;
        q_.push_back(std::move(value));
        cv_.notify_one();
        return true;
    }

    // Waits for a value; none once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !q_.empty() || closed_; });
        return pop_locked();
    }

    // Waits at most `d`; none on time-out or when closed and empty.
    std::optional<T> recv_for(Millis d) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
        return pop_locked();
    }

    // A queued value without waiting; none when the channel is empty.
    std::optional<T> try_recv() {
        std::lock_guard lk(m_);
        return pop_locked();
    }

    // Waits until a value is queued, the channel is closed or `deadline`
    // has passed; takes nothing.
    void wait_ready_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(m_);
        cv_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_; });
    }

    std::size_t size() const {
        std::lock_guard lk(m_);
        return q_.size();
    }

    void close() {
        std::lock_guard lk(m_);
        closed_ = true;
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard lk(m_);
        return closed_ && q_.empty();
    }

private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace korvo::fw

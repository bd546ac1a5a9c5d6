#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <atomic>
#include <cstdint>
#include <map>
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

// How the runtime's worker pool is sized.
struct PoolSettings {
    // Workers that run tasks at the same time; a task beyond them waits its turn.
    std::size_t workers = default_workers();
    // A task that has run this long no longer counts against `workers`: its
    // thread is left to it and another worker takes the waiting tasks, so a
    // long task (a dialog, an upload, a loop) never holds the pool.
    Millis long_after{50};
    // All threads of the pool, the long tasks' included.
    std::size_t max_threads = 256;
    // Tasks waiting for a worker; one more is refused.
    std::size_t max_queued = 1 << 16;
    // Measures how long tasks run; injectable so tests need no real waiting.
    std::shared_ptr<Clock> clock;

    static std::size_t default_workers();
};

// One-shot timers on a clock's time, all watched by one thread (started with
// the first timer): once a timer's time has come, in the order of their
// times, its work is handed to `runner` (none: run on the timers' thread,
// which suits only short work; a runner that throws has it run there too).
// The thread sleeps on the clock towards the earliest time; a timer set for a
// still earlier time while it sleeps runs when that sleep ends.
class Timers {
public:
    using Id = std::uint64_t;
    using Runner = std::function<void(std::function<void()>)>;
    explicit Timers(std::shared_ptr<Clock> clock, Runner runner = nullptr);
    // Timers not yet run are dropped; the thread ends after its present sleep.
    ~Timers();
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // Runs `work` once, `delay` from now. Throws std::system_error when the
    // timer thread cannot be started.
    Id after(Millis delay, std::function<void()> work);
    // True when the timer had not run yet; it never will.
    bool cancel(Id id);
    // Timers waiting for their time.
    std::size_t pending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs tasks on bounded pools of worker threads: one for the program's own
// work, one for the pages' commands. No task starves another: a task that
// runs longer than `long_after` is moved out of the bound, and the tasks
// waiting behind it get a worker of their own. An exception never leaves a
// task: it is logged and the task ends.
class Runtime {
public:
    explicit Runtime(std::shared_ptr<Clock> clock = std::make_shared<Clock>(), PoolSettings pool = {});
    virtual ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues a task of the program's own (the tray, the loopback endpoint,
    // the login question, the sync loops) for its pool. Throws
    // std::system_error when the queue is full, or when no worker thread
    // exists and none can be started.
    virtual void spawn(std::function<void()> task);
    // Queues a task that answers a page's command. The pages' tasks have a
    // pool of their own, of the same settings, so the program's own work
    // never waits behind theirs. Throws as spawn() does.
    virtual void spawn_page(std::function<void()> task);

    // The runtime's timers, on its clock; their work runs as the program's tasks.
    const std::shared_ptr<Timers>& timers() const { return timers_; }

    void sleep_for(Millis d) { clock_->sleep_for(d); }
    Clock& clock() { return *clock_; }
    // The same clock, for work that may outlive the runtime.
    std::shared_ptr<Clock> shared_clock() const { return clock_; }

    // Number of tasks queued or running (for tests and diagnostics).
    int running() const;
    // Threads the program's pool has now, and the most it had at once.
    std::size_t threads() const;
    std::size_t peak_threads() const;
    // The same of the pages' pool.
    std::size_t page_threads() const;
    std::size_t peak_page_threads() const;

    struct Pool;

private:
    // One of a pool's thread counts, read under its lock.
    static std::size_t count_of(Pool& p, std::size_t Pool::*count);

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<Pool> pages_;
    std::shared_ptr<Timers> timers_;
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

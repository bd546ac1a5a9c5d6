#include "framework/runtime.hpp"

#include <algorithm>
#include <list>
#include <stdexcept>
#include <system_error>

#include "framework/log.hpp"

namespace korvo::fw {

std::uint64_t Clock::random_below(std::uint64_t n) {
    if (n == 0) return 0;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
}

std::size_t PoolSettings::default_workers() { return std::max(4u, std::thread::hardware_concurrency()); }

// The pool's state, shared by the runtime, its workers and its watcher, so
// that a worker still running a task may outlive the runtime.
//
// Every thread of the pool is idle, running a task that counts against the
// bound, or running a long task. The watcher wakes only while tasks wait and
// no idle worker is there to take them; it moves tasks that have run for
// `long_after` out of the bound and starts a worker in each one's place.
// When a long task ends, its thread rejoins the bound if there is room and
// ends otherwise.
struct Runtime::Pool {
    using Time = std::chrono::steady_clock::time_point;
    struct Busy {
        Time since;
        bool long_task = false;
    };

    PoolSettings settings;
    std::mutex m;
    std::condition_variable work;       // idle workers wait here
    std::condition_variable tasks_wait;  // the watcher waits here
    std::deque<std::function<void()>> queue;
    std::list<Busy> busy;
    std::size_t idle = 0, counted_busy = 0, threads = 0, peak = 0;
    std::size_t starting = 0;  // started and not yet looking for work
    std::atomic<int> pending{0};  // queued or running
    bool stopping = false, watching = false;

    explicit Pool(PoolSettings s) : settings(std::move(s)) {
        if (!settings.clock) settings.clock = std::make_shared<Clock>();
        settings.workers = std::max<std::size_t>(settings.workers, 1);
        settings.max_threads = std::max(settings.max_threads, settings.workers);
    }

    bool starved() const { return queue.size() > idle + starting; }
    // Threads within the bound of `workers`.
    std::size_t counted() const { return idle + counted_busy + starting; }

    // Called with `m` held. False when the system gives no thread.
    static bool start_worker(const std::shared_ptr<Pool>& p) {
        ++p->threads;
        ++p->starting;
        try {
            std::thread([p] { work_loop(p); }).detach();
        } catch (const std::system_error&) {
            --p->threads;
            --p->starting;
            return false;
        }
        p->peak = std::max(p->peak, p->threads);
        return true;
    }

    static void run_guarded(std::function<void()>& task) {
        try {
            task();
        } catch (const std::exception& e) {
            log().error("task failed: {}", e.what());
        } catch (...) {
            log().error("task failed");
        }
    }

    static void work_loop(std::shared_ptr<Pool> p) {
        std::unique_lock lk(p->m);
        --p->starting;
        for (;;) {
            if (!p->queue.empty()) {
                auto task = std::move(p->queue.front());
                p->queue.pop_front();
                auto slot = p->busy.insert(p->busy.end(), Busy{p->settings.clock->now()});
                ++p->counted_busy;
                lk.unlock();
                run_guarded(task);
                task = nullptr;  // what it holds goes before the lock is taken again
                lk.lock();
                bool was_long = slot->long_task;
                p->busy.erase(slot);
                --p->pending;
                if (!was_long) --p->counted_busy;
                else if (p->counted() >= p->settings.workers) break;  // replaced meanwhile
                continue;
            }
            if (p->stopping) break;
            ++p->idle;
            p->work.wait(lk);
            --p->idle;
        }
        --p->threads;
    }

    static void watch_loop(std::shared_ptr<Pool> p) {
        const auto long_after = p->settings.long_after;
        std::unique_lock lk(p->m);
        while (!p->stopping) {
            if (!p->starved()) {
                p->tasks_wait.wait(lk);
                continue;
            }
            auto now = p->settings.clock->now();
            auto next = long_after;
            std::size_t wanted = p->queue.size() - p->idle - p->starting;
            // Room within the bound that a failed start left unused.
            while (wanted > 0 && p->counted() < p->settings.workers && p->threads < p->settings.max_threads &&
                   start_worker(p))
                --wanted;
            for (auto& b : p->busy) {
                if (b.long_task || wanted == 0) continue;
                auto ran = std::chrono::duration_cast<Millis>(now - b.since);
                if (ran < long_after) {
                    next = std::min(next, long_after - ran);
                    continue;
                }
                if (p->threads >= p->settings.max_threads) break;  // the bound of all threads
                b.long_task = true;
                --p->counted_busy;
                if (!start_worker(p)) {
                    b.long_task = false;
                    ++p->counted_busy;
                    break;
                }
                --wanted;
            }
            if (wanted == 0) continue;
            lk.unlock();
            try {
                p->settings.clock->sleep_for(std::max(next, Millis(1)));
            } catch (...) {
            }
            lk.lock();
        }
        p->watching = false;
    }

    static void spawn(const std::shared_ptr<Pool>& p, std::function<void()> task) {
        std::lock_guard lk(p->m);
        if (p->queue.size() >= p->settings.max_queued)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "too many tasks are waiting");
        p->queue.push_back(std::move(task));
        ++p->pending;
        if (!p->starved()) {
            p->work.notify_one();
            return;
        }
        if (p->counted() < p->settings.workers) {
            if (Pool::start_worker(p)) return;
            if (p->threads == 0) {
                p->queue.pop_back();
                --p->pending;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "no thread can be started for the task");
            }
        }
        if (!p->watching) {
            p->watching = true;
            try {
                std::thread([p] { Pool::watch_loop(p); }).detach();
            } catch (const std::system_error&) {
                p->watching = false;  // the next task tries again
            }
        }
        p->tasks_wait.notify_one();
    }
};

struct Timers::State {
    using Time = std::chrono::steady_clock::time_point;
    std::shared_ptr<Clock> clock;
    Runner runner;
    mutable std::mutex m;
    std::condition_variable changed;
    std::map<std::pair<Time, Id>, std::function<void()>> due;  // in the order they run
    std::map<Id, Time> at;
    Id next = 1;
    bool started = false, stopping = false;

    static void run(std::shared_ptr<State> s) {
        std::unique_lock lk(s->m);
        while (!s->stopping) {
            if (s->due.empty()) {
                s->changed.wait(lk);
                continue;
            }
            auto first = s->due.begin();
            auto left = first->first.first - s->clock->now();
            if (left > std::chrono::steady_clock::duration::zero()) {
                lk.unlock();
                try {
                    s->clock->sleep_for(std::chrono::ceil<Millis>(left));
                } catch (...) {
                    // a clock that refuses to sleep ends the timers
                    lk.lock();
                    break;
                }
                lk.lock();
                continue;
            }
            auto work = std::move(first->second);
            s->at.erase(first->first.second);
            s->due.erase(first);
            lk.unlock();
            try {
                bool handed = false;
                if (s->runner) {
                    try {
                        s->runner(work);  // a copy: a runner that fails has dropped its own
                        handed = true;
                    } catch (...) {
                    }
                }
                if (!handed) work();
            } catch (const std::exception& e) {
                log().error("a timer failed: {}", e.what());
            } catch (...) {
                log().error("a timer failed");
            }
            work = nullptr;  // what it holds goes before the lock is taken again
            lk.lock();
        }
        s->started = false;
    }
};

Timers::Timers(std::shared_ptr<Clock> clock, Runner runner) : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
    state_->runner = std::move(runner);
}

Timers::~Timers() {
    std::lock_guard lk(state_->m);
    state_->stopping = true;
    state_->due.clear();
    state_->at.clear();
    state_->changed.notify_all();
}

Timers::Id Timers::after(Millis delay, std::function<void()> work) {
    auto& s = state_;
    std::lock_guard lk(s->m);
    if (!s->started) {
        std::thread([s] { State::run(s); }).detach();
        s->started = true;
    }
    Id id = s->next++;
    auto when = s->clock->now() + delay;
    s->due.emplace(std::make_pair(when, id), std::move(work));
    s->at.emplace(id, when);
    s->changed.notify_all();
    return id;
}

bool Timers::cancel(Id id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lk(state_->m);
    auto it = state_->at.find(id);
    if (it == state_->at.end()) return false;
    auto d = state_->due.find({it->second, id});
    dropped = std::move(d->second);
    state_->due.erase(d);
    state_->at.erase(it);
    return true;
}

std::size_t Timers::pending() const {
    std::lock_guard lk(state_->m);
    return state_->due.size();
}

Runtime::Runtime(std::shared_ptr<Clock> clock, PoolSettings pool)
    : clock_(std::move(clock)),
      pool_(std::make_shared<Pool>(pool)),
      pages_(std::make_shared<Pool>(std::move(pool))),
      timers_(std::make_shared<Timers>(clock_, [pool = std::weak_ptr<Pool>(pool_)](std::function<void()> work) {
          auto p = pool.lock();
          if (!p) throw std::runtime_error("the runtime has ended");
          Pool::spawn(p, std::move(work));
      })) {}

Runtime::~Runtime() {
    // Queued tasks still run; the workers end once the queue is empty.
    for (auto* p : {&pool_, &pages_}) {
        std::lock_guard lk((*p)->m);
        (*p)->stopping = true;
        (*p)->work.notify_all();
        (*p)->tasks_wait.notify_all();
    }
}

void Runtime::spawn(std::function<void()> task) { Pool::spawn(pool_, std::move(task)); }

void Runtime::spawn_page(std::function<void()> task) { Pool::spawn(pages_, std::move(task)); }

int Runtime::running() const { return pool_->pending.load() + pages_->pending.load(); }

std::size_t Runtime::count_of(Pool& p, std::size_t Pool::*count) {
    std::lock_guard lk(p.m);
    return p.*count;
}

std::size_t Runtime::threads() const { return count_of(*pool_, &Pool::threads); }

std::size_t Runtime::peak_threads() const { return count_of(*pool_, &Pool::peak); }

std::size_t Runtime::page_threads() const { return count_of(*pages_, &Pool::threads); }

std::size_t Runtime::peak_page_threads() const { return count_of(*pages_, &Pool::peak); }

}  // namespace korvo::fw

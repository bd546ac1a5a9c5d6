// The runtime's worker pool: a bound on the tasks that run at once and on its
// threads, long tasks moved out of the way of short ones, tasks that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "framework/runtime.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

namespace korvo::fw {
namespace {

using namespace std::chrono_literals;
using test::eventually;


// Tasks that wait until the test opens the gate, counting how many run.
struct Gate {
    std::promise<void> open_;
    std::shared_future<void> opened = open_.get_future().share();
    std::atomic<int> active{0}, most{0}, done{0};

    std::function<void()> task() {
        return [this] {
            int now = ++active;
            for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
            }
            opened.wait();
            --active;
            ++done;
        };
    }
    void open() { open_.set_value(); }
};

struct Pool : ::testing::Test {
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    PoolSettings settings(std::size_t workers, std::size_t max_threads = 256) {
        PoolSettings s;
        s.workers = workers;
        s.max_threads = max_threads;
        s.long_after = 50ms;
        s.clock = clock;
        return s;
    }
};

TEST_F(Pool, RunsNoMoreTasksAtOnceThanItHasWorkers) {
    Runtime rt(std::make_shared<Clock>(), settings(3));
    Gate gate;
    for (int i = 0; i < 20; ++i) rt.spawn(gate.task());
    ASSERT_TRUE(eventually([&] { return gate.active == 3; }));
    // The time does not move: none of them is long, the other 17 wait.
    EXPECT_EQ(rt.threads(), 3u);
    EXPECT_EQ(rt.running(), 20);
    gate.open();
    ASSERT_TRUE(eventually([&] { return rt.running() == 0; }));
    EXPECT_EQ(gate.done, 20);
    EXPECT_EQ(gate.most, 3);
    EXPECT_EQ(rt.peak_threads(), 3u);
}

TEST_F(Pool, ShortTasksRunWhileLongOnesHoldEveryWorker) {
    Runtime rt(std::make_shared<Clock>(), settings(2));
    Gate dialogs;
    rt.spawn(dialogs.task());
    rt.spawn(dialogs.task());
    ASSERT_TRUE(eventually([&] { return dialogs.active == 2; }));
    std::atomic<int> short_done{0};
    for (int i = 0; i < 5; ++i) rt.spawn([&] { ++short_done; });
    EXPECT_EQ(short_done, 0);
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    clock->advance(50ms);
    ASSERT_TRUE(eventually([&] { return short_done == 5; }));
    EXPECT_EQ(dialogs.active, 2);  // still open
    EXPECT_EQ(rt.threads(), 4u);   // one worker in each long task's place
    dialogs.open();
    // The long tasks' threads end with them: the pool is back to its bound.
    ASSERT_TRUE(eventually([&] { return rt.threads() == 2; }));
    EXPECT_EQ(rt.running(), 0);
}

TEST_F(Pool, LongTasksDoNotGrowThePoolPastItsThreadBound) {
    Runtime rt(std::make_shared<Clock>(), settings(1, 2));
    Gate gate;
    for (int i = 0; i < 3; ++i) rt.spawn(gate.task());
    std::atomic<bool> short_done{false};
    rt.spawn([&] { short_done = true; });
    ASSERT_TRUE(eventually([&] { return gate.active == 1; }));
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(clock->wait_for_sleeps(round));
        clock->advance(50ms);
    }
    ASSERT_TRUE(clock->wait_for_sleeps(4));  // it looked again after the last step
    ASSERT_TRUE(eventually([&] { return gate.active == 2; }));
    EXPECT_EQ(rt.threads(), 2u);
    EXPECT_FALSE(short_done);
    gate.open();
    ASSERT_TRUE(eventually([&] { return rt.running() == 0; }));
    EXPECT_TRUE(short_done);
    EXPECT_EQ(gate.most, 2);
    EXPECT_EQ(rt.peak_threads(), 2u);
}

TEST_F(Pool, ATaskThatThrowsEndsAndItsWorkerGoesOn) {
    Runtime rt(std::make_shared<Clock>(), settings(1));
    std::atomic<bool> after{false};
    rt.spawn([] { throw std::runtime_error("a failing task"); });
    rt.spawn([] { throw 42; });
    rt.spawn([&] { after = true; });
    ASSERT_TRUE(eventually([&] { return rt.running() == 0; }));
    EXPECT_TRUE(after);
    EXPECT_EQ(rt.peak_threads(), 1u);
}

TEST_F(Pool, RefusesATaskWhenItsQueueIsFull) {
    PoolSettings s = settings(1);
    s.max_queued = 2;
    Runtime rt(std::make_shared<Clock>(), s);
    Gate gate;
    rt.spawn(gate.task());
    ASSERT_TRUE(eventually([&] { return gate.active == 1; }));
    rt.spawn(gate.task());
    rt.spawn(gate.task());
    EXPECT_THROW(rt.spawn(gate.task()), std::system_error);
    EXPECT_EQ(rt.running(), 3);
    gate.open();
    ASSERT_TRUE(eventually([&] { return rt.running() == 0; }));
    EXPECT_EQ(gate.done, 3);
}

// Timers run in the order of their times on their clock, their work handed
// to the runner (here the runtime's pool); a cancelled one never runs.
TEST(Timers, RunInTheOrderOfTheirTimesOnTheClock) {
    auto clock = std::make_shared<test::ManualClock>();
    PoolSettings one;
    one.workers = 1;  // its tasks in the order they came
    Runtime rt(std::make_shared<Clock>(), one);
    std::mutex m;
    std::vector<std::string> ran;
    auto work = [&](std::string name) {
        return [&, name] {
            std::lock_guard lk(m);
            ran.push_back(name);
        };
    };
    Timers timers(clock, [&rt](std::function<void()> w) { rt.spawn(std::move(w)); });
    auto snapshot = [&] {
        std::lock_guard lk(m);
        return ran;
    };
    timers.after(10ms, work("a"));
    auto dropped = timers.after(20ms, work("dropped"));
    timers.after(20ms, work("b"));
    timers.after(30ms, work("c"));
    EXPECT_TRUE(timers.cancel(dropped));
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    clock->advance(10ms);
    ASSERT_TRUE(eventually([&] { return snapshot() == std::vector<std::string>{"a"}; }));
    clock->advance(20ms);
    ASSERT_TRUE(eventually([&] { return snapshot() == (std::vector<std::string>{"a", "b", "c"}); }));
    EXPECT_FALSE(timers.cancel(dropped));
    EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace
}  // namespace korvo::fw

#include "framework/runtime.hpp"

#include "framework/log.hpp"

namespace korvo::fw {

std::uint64_t Clock::random_below(std::uint64_t n) {
    if (n == 0) return 0;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
}

Runtime::Runtime(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), running_(std::make_shared<std::atomic<int>>(0)) {}

void Runtime::spawn(std::function<void()> task) {
    ++*running_;
    try {
        std::thread([task = std::move(task), running = running_] {
            try {
                task();
            } catch (const std::exception& e) {
                log().error("task failed: {}", e.what());
            } catch (...) {
                log().error("task failed");
            }
            --*running;
        }).detach();
    } catch (...) {
        --*running_;
        throw;
    }
}

int Runtime::running() const { return running_->load(); }

}  // namespace korvo::fw

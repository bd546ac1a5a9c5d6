#pragma once
#include <chrono>
#include <thread>

namespace korvo::test {

// Waits until `cond` holds (true) or `deadline` has passed (false), looking
// again every few milliseconds; `cond` is looked at once at least. The tests'
// polls go through here, so a condition that never comes ends the wait at
// its deadline rather than hanging the test.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace korvo::test

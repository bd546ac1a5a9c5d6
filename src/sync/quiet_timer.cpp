/*
 * Implements QuietTimer on the steady clock. Each call to next sets a deadline `quiet` from now.
 * It then loops: check the deadline and poll the channel in an order drawn from `clock`, then
 * block on the channel, or sleep once the channel is closed, until the deadline.
 */
#include "sync/quiet_timer.hpp"

#include <thread>

namespace korvo::sync {

namespace {

class SteadyQuietTimer final : public QuietTimer {
public:
    explicit SteadyQuietTimer(fw::Clock& clock) : clock_(clock) {}

    Wake next(ChangeChannel& changes, std::optional<FileChange>& out, fw::Millis quiet) override {
        const auto deadline = std::chrono::steady_clock::now() + quiet;
        bool open = true;
        for (;;) {
            // The order is drawn afresh each round, so when a change and the deadline are both
            // ready, neither one always wins.
            const bool timer_first = clock_.random_below(2) == 0;
            for (int i = 0; i < 2; ++i) {
                if ((i == 0) == timer_first) {
                    if (std::chrono::steady_clock::now() >= deadline) return Wake::Timer;
                } else if (open) {
                    if ((out = changes.try_recv())) return Wake::Change;
                    // Once closed, the channel is no longer polled, and the wait below becomes a
                    // plain sleep until the deadline.
                    if (changes.closed()) open = false;
                }
            }
            // When the wait returns before the deadline, the loop checks both again.
            if (open)
                changes.wait_ready_until(deadline);
            else
                std::this_thread::sleep_until(deadline);
        }
    }

private:
    fw::Clock& clock_;
};

}  // namespace

std::shared_ptr<QuietTimer> steady_quiet_timer(fw::Clock& clock) { return std::make_shared<SteadyQuietTimer>(clock); }

}  // namespace korvo::sync

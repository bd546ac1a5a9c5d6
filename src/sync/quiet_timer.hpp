#pragma once
#include <memory>
#include <optional>

#include "framework/runtime.hpp"
#include "sync/records.hpp"

namespace korvo::sync {

using ChangeChannel = fw::Channel<FileChange>;

// How the loop waits: a fresh timer of `quiet` per cycle raced against the
// next change, the two tried in a random order at every wake-up. A closed,
// empty channel leaves only the timer.
class QuietTimer {
public:
    enum class Wake { Change, Timer };
    virtual ~QuietTimer() = default;
    virtual Wake next(ChangeChannel& changes, std::optional<FileChange>& out, fw::Millis quiet) = 0;
};
// The steady clock's timer; `clock` gives the random order.
std::shared_ptr<QuietTimer> steady_quiet_timer(fw::Clock& clock);

}  // namespace korvo::sync

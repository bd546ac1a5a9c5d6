#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The address shell open hands to the system's opener: an http or https
// address as the URL parser normalises it, or a mailto address; none for any
// other scheme and for every text that is not such an address (blanks and
// control characters included), so nothing but an address reaches the opener.
std::optional<std::string> openable_address(const std::string& text);

// The most addresses one window's pages may have under way to the system's
// opener at once; one more is refused at once.
inline constexpr int max_openings_per_window = 16;

// The most addresses one window's pages may hand to the system's opener in
// any one minute; past it each is refused until the oldest is a minute old.
inline constexpr int max_hand_overs_per_window_per_minute = 20;

// The shell plug-in ("shell"): `open` hands an address to the system's
// opener; nothing else of a shell is offered. The answer comes when the
// opener reports back; the wait holds no worker.
class ShellPlugin : public AppBoundPlugin {
public:
    std::string name() const override { return "shell"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
    // The command `open` {path, with?}: answered once the opener reports back.
    void open(const InvokeCall& call);

private:
    std::shared_ptr<std::mutex> m_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<std::string, int>> opening_ = std::make_shared<std::map<std::string, int>>();  // by window
    // When each window's hand-overs of the last minute were taken, oldest first (under m_).
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> handed_;
};

}  // namespace korvo::fw

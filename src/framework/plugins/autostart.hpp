#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The start-with-login plug-in ("autostart").
class AutostartPlugin : public AppBoundPlugin {
public:
    AutostartPlugin(int launcher_kind = 0, std::vector<std::string> args = {})
        : launcher_kind_(launcher_kind), args_(std::move(args)) {}
    std::string name() const override { return "autostart"; }

    // Throw std::runtime_error with the reason.
    bool is_enabled() const;
    void enable();
    void disable();

    // Told the entry's new state after every enable or disable that
    // succeeded, whoever asked (a page, the tray), on the thread that asked,
    // in the order the entry was written. A listener must not call back into
    // this plug-in.
    void on_change(std::function<void(bool on)> listener);

    // The pages' commands: enable, disable, is_enabled, on the same entry
    // as the tray's item.
    bool invoke(const std::string& command, InvokeCall& call) override;

private:
    // Writes the entry and tells the listeners, one change at a time.
    void change(bool on);

    int launcher_kind_;
    std::vector<std::string> args_;
    std::mutex m_;  // held while the entry is written and the listeners are told
    std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace korvo::fw

#pragma once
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

    // The pages' commands: enable, disable, is_enabled, on the same entry
    // as the tray's item.
    bool invoke(const std::string& command, InvokeCall& call) override;

private:
    int launcher_kind_;
    std::vector<std::string> args_;
};

}  // namespace korvo::fw

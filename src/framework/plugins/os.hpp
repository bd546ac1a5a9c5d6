#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The operating-system plug-in ("os").
class OsPlugin : public Plugin {
public:
    std::string name() const override { return "os"; }
    void init(App& app) override { app_ = &app; }
    // hostname: the computer's host name (empty when it cannot be read).
    bool invoke(const std::string& command, InvokeCall& call) override;

private:
    App* app_ = nullptr;
};

}  // namespace korvo::fw

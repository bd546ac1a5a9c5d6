#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The operating-system plug-in ("os").
class OsPlugin : public AppBoundPlugin {
public:
    std::string name() const override { return "os"; }
    // hostname: the computer's host name (empty when it cannot be read).
    bool invoke(const std::string& command, InvokeCall& call) override;

};

}  // namespace korvo::fw

#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The framework's resource commands ("resources"): `close` releases any
// resource a page holds, through the road of the plug-in that made it.
class ResourcesPlugin : public Plugin {
public:
    std::string name() const override { return "resources"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
};

}  // namespace korvo::fw

#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The framework's version, which `plugin:app|toolkit_version` answers.
inline constexpr const char* toolkit_version = "1.0.0";

// The framework's application commands ("app"): the application's identity
// and what this framework offers.
class AppPlugin : public Plugin {
public:
    std::string name() const override { return "app"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
};

}  // namespace korvo::fw

#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The shell plug-in ("shell").
class ShellPlugin : public Plugin {
public:
    std::string name() const override { return "shell"; }
    void init(App& app) override { app_ = &app; }

private:
    App* app_ = nullptr;
};

}  // namespace korvo::fw

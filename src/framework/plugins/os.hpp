#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The os plug-in ("os").
class OsPlugin : public Plugin {
public:
    std::string name() const override { return "os"; }
    void init(App& app) override { app_ = &app; }

private:
    App* app_ = nullptr;
};

}  // namespace korvo::fw

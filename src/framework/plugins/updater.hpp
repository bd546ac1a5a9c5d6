#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The updater plug-in ("updater").
class UpdaterPlugin : public Plugin {
public:
    std::string name() const override { return "updater"; }
    void init(App& app) override { app_ = &app; }

private:
    App* app_ = nullptr;
};

}  // namespace korvo::fw

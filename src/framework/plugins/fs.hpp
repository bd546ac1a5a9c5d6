#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The fs plug-in ("fs").
class FsPlugin : public Plugin {
public:
    std::string name() const override { return "fs"; }
    void init(App& app) override { app_ = &app; }

private:
    App* app_ = nullptr;
};

}  // namespace korvo::fw

#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The http plug-in ("http").
class HttpPlugin : public Plugin {
public:
    std::string name() const override { return "http"; }
    void init(App& app) override { app_ = &app; }

private:
    App* app_ = nullptr;
};

}  // namespace korvo::fw

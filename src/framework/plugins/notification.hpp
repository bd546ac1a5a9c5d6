#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The notification plug-in ("notification").
class NotificationPlugin : public Plugin {
public:
    std::string name() const override { return "notification"; }
    void init(App& app) override { app_ = &app; }

private:
    App* app_ = nullptr;
};

}  // namespace korvo::fw

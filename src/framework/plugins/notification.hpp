#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The notification plug-in ("notification"): desktop notifications through
// the backend (libnotify on the desktop).
class NotificationPlugin : public AppBoundPlugin {
public:
    std::string name() const override { return "notification"; }

    // Shows a notification with a title and a body and nothing else. Throws
    // std::runtime_error with the reason when it cannot be shown, for
    // instance when no notification service runs.
    void show(const std::string& title, const std::string& body);

    // The pages' commands: notify and show put up a notification; the
    // permission queries answer granted (the desktop asks for none); the
    // channel, action and scheduling commands are not offered here.
    bool invoke(const std::string& command, InvokeCall& call) override;

private:
};

}  // namespace korvo::fw

#pragma once
#include <memory>
#include <string>

#include "framework/plugin.hpp"
#include "framework/window.hpp"
#include "net/json.hpp"

namespace korvo::fw {

// The window a call addresses: its `label` argument, else the calling
// window. Another window than the caller's must be one the access-control
// tables admit the same command for, from the same page; else the call is
// refused with the gate's text (before it is known whether the window exists).
// Throws std::runtime_error "window not found" when no window has the label.
std::shared_ptr<Window> target_window(const InvokeCall& call);
// Whether the calling page may address the window `label` with this command.
bool may_address(const InvokeCall& call, const std::string& label);

json point_json(const Point& p);
json size_json(const Size& s);
json monitor_json(const Monitor& m);

// The framework's window commands ("window").
class WindowPlugin : public Plugin {
public:
    std::string name() const override { return "window"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
};

}  // namespace korvo::fw

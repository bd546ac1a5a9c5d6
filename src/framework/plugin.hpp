#pragma once
#include <string>

#include "framework/invoke.hpp"

namespace korvo::fw {

class App;

// A plug-in: a named part of the framework whose page commands are
// "plugin:{name}|{command}".
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called in registration order when the application is built.
    virtual void init(App& app) {}
    // Called once when the application exits in order.
    virtual void on_exit(App& app) {}
    // A page command admitted by the call gate. Returns false for a command the
    // plug-in does not know; otherwise the call is (or will be) answered.
    virtual bool invoke(const std::string& command, InvokeCall& call) { return false; }
};

}  // namespace korvo::fw

#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The framework's event commands ("event"): listen, unlisten, emit, emit_to.
// Events are broadcast to every page, and each page keeps its own handlers, so
// listen and unlisten only check their arguments and acknowledge: listen
// answers the handler id that the page will get events under.
// The "event" argument of a call: a valid event name.
std::string event_arg(const InvokeCall& call);

class EventPlugin : public Plugin {
public:
    std::string name() const override { return "event"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
};

}  // namespace korvo::fw

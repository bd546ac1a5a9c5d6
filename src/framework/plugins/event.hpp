#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The framework's event commands ("event"): listen, unlisten, emit, emit_to.
// listen and unlisten record which events the calling document listens for
// (the application delivers an event only to those); listen answers the
// handler id that the page will get events under.
// The "event" argument of a call: a valid event name.
std::string event_arg(const InvokeCall& call);

class EventPlugin : public Plugin {
public:
    std::string name() const override { return "event"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
};

}  // namespace korvo::fw

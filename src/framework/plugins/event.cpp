#include "framework/plugins/event.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

std::string event_arg(const InvokeCall& call) {
    std::string event = arg_text(call, "event");
    if (!event_name_valid(event))
        throw ArgError("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return event;
}

bool EventPlugin::invoke(const std::string& command, InvokeCall& call) {
    if (command == "listen") {
        std::string event = event_arg(call);
        auto handler = arg_unsigned(call, "handler");
        call.app->add_listener(call.window_label, call.page_id, event, handler);
        call.resolve(json(handler));
    } else if (command == "unlisten") {
        std::string event = event_arg(call);
        call.app->remove_listener(call.window_label, call.page_id, event, arg_unsigned(call, "eventId"));
        call.resolve(json());
    } else if (command == "emit") {
        std::string event = event_arg(call);
        call.app->emit(event, arg_value(call, "payload"));
        call.resolve(json());
    } else if (command == "emit_to") {
        std::string target = arg_text(call, "target");
        std::string event = event_arg(call);
        call.app->emit_to(target, event, arg_value(call, "payload"));
        call.resolve(json());
    } else {
        return false;
    }
    return true;
}

}  // namespace korvo::fw

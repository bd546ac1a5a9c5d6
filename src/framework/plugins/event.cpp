/*
 * Turns the pages' event commands into calls on the application. Each command reads and checks its
 * event name through event_arg, then adds or removes a listener for the calling window and page,
 * or emits to every listener or to one target, and answers the call.
 */
#include "framework/plugins/event.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

std::string event_arg(const InvokeCall& call) {
    std::string event = arg_text(call, "event");
    if (!event_name_valid(event))
        throw ArgError("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return event;
}

namespace {

const CommandHandlers<App> event_commands = {
    {"listen",
     [](App& app, const InvokeCall& call) {
         std::string event = event_arg(call);
         auto handler = arg_unsigned(call, "handler");
         // Registered under the window label, page id, event and handler; the handler number is
         // answered unchanged, and unlisten takes it back as `eventId`.
         app.add_listener(call.window_label, call.page_id, event, handler);
         call.resolve(json(handler));
     }},
    {"unlisten",
     [](App& app, const InvokeCall& call) {
         std::string event = event_arg(call);
         app.remove_listener(call.window_label, call.page_id, event, arg_unsigned(call, "eventId"));
         call.resolve(json());
     }},
    {"emit",
     [](App& app, const InvokeCall& call) {
         std::string event = event_arg(call);
         app.emit(event, arg_value(call, "payload"));
         call.resolve(json());
     }},
    {"emit_to",
     [](App& app, const InvokeCall& call) {
         std::string target = arg_text(call, "target");
         std::string event = event_arg(call);
         app.emit_to(target, event, arg_value(call, "payload"));
         call.resolve(json());
     }},
};

}  // namespace

bool EventPlugin::invoke(const std::string& command, InvokeCall& call) { return event_commands.run(command, *call.app, call); }

}  // namespace korvo::fw

/*
 * Answers the "app" plug-in's commands from a CommandHandlers table keyed by command name. No row
 * names RunsOn::task, so every handler runs at once on the calling thread. invoke hands the table
 * the call's application as context, and an unknown command returns false without running
 * anything.
 */
#include "framework/plugins/app_info.hpp"

#include "framework/app.hpp"
#include "framework/plugins/event.hpp"

namespace korvo::fw {

namespace {

// Built once at static initialisation; its lambdas capture nothing, so they convert to the table's
// plain function pointers.
const CommandHandlers<App> app_commands = {
    {"version",
     [](App& app, const InvokeCall& call) {
         const auto& conf = app.context().configuration;
         call.resolve(json(conf.version.value_or(app.package_version().text())));
     }},
    {"name",
     [](App& app, const InvokeCall& call) {
         call.resolve(json(app.context().configuration.product_name.value_or(app.context().package.name)));
     }},
    {"identifier", [](App& app, const InvokeCall& call) { call.resolve(json(app.context().configuration.identifier)); }},
    {"toolkit_version", [](App&, const InvokeCall& call) { call.resolve(json(toolkit_version)); }},
    {"bundle_type",
     [](App& app, const InvokeCall& call) {
         auto kind = app.platform().bundle_type();
         call.resolve(kind ? json(*kind) : json());
     }},
    {"supports_multiple_windows", [](App&, const InvokeCall& call) { call.resolve(json(true)); }},
    // The application sends no events of its own on the desktop; a listener
    // is acknowledged with its id, as the event commands do.
    {"register_listener",
     [](App&, const InvokeCall& call) {
         event_arg(call);
         // The listener is acknowledged with its handler id and is not recorded anywhere.
         call.resolve(json(arg_unsigned(call, "handler")));
     }},
    {"remove_listener",
     [](App&, const InvokeCall& call) {
         event_arg(call);
         // Read only so that a bad handler argument is refused before the call resolves to null.
         arg_unsigned(call, "handler");
         call.resolve(json());
     }},
};

}  // namespace

// run returns false for a name the table lacks, which tells the caller the command is unknown.
bool AppPlugin::invoke(const std::string& command, InvokeCall& call) { return app_commands.run(command, *call.app, call); }

}  // namespace korvo::fw

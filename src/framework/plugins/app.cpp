/*
 * Answers the "app" plug-in's commands in one if-chain on the calling thread. Identity is read
 * from the configuration, with the package's values as fallbacks. An unknown command returns
 * false, and nothing is answered.
 */
#include "framework/plugins/app.hpp"

#include "framework/app.hpp"
#include "framework/plugins/event.hpp"

namespace korvo::fw {

bool AppPlugin::invoke(const std::string& command, InvokeCall& call) {
    App& app = *call.app;
    const auto& conf = app.context().configuration;
    if (command == "version") {
        // Without a configured version, the package version's text is sent.
        call.resolve(json(conf.version.value_or(app.package_version().text())));
    } else if (command == "name") {
        call.resolve(json(conf.product_name.value_or(app.context().package.name)));
    } else if (command == "identifier") {
        call.resolve(json(conf.identifier));
    } else if (command == "toolkit_version") {
        call.resolve(json(toolkit_version));
    } else if (command == "bundle_type") {
        auto kind = app.platform().bundle_type();
        // The call resolves to JSON null when the platform reports no bundle type.
        call.resolve(kind ? json(*kind) : json());
    } else if (command == "supports_multiple_windows") {
        call.resolve(json(true));
    } else if (command == "register_listener") {
        // The application sends no events of its own on the desktop; a
        // listener is acknowledged with its id, as the event commands do.
        event_arg(call);
        call.resolve(json(arg_unsigned(call, "handler")));
    } else if (command == "remove_listener") {
        event_arg(call);
        // Read only so that a bad handler argument is refused; nothing is stored.
        arg_unsigned(call, "handler");
        call.resolve(json());
    } else {
        return false;
    }
    return true;
}

}  // namespace korvo::fw

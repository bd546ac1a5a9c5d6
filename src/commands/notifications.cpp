// Desktop notifications for the pages.
#include "commands/commands.hpp"
#include "framework/app.hpp"
#include "framework/plugins/notification.hpp"

namespace korvo::commands {

namespace {

// Rejects with the error's text when the notification plug-in is not registered or its show
// throws; otherwise resolves true.
void send_bubble(fw::InvokeCall& call) {
    std::string title = fw::arg_text(call, "title");
    std::string body = fw::arg_text(call, "body");
    // A null result means the plug-in was never registered.
    auto plugin = call.app->try_state<fw::NotificationPlugin>();
    if (!plugin) return call.reject("the notification plug-in is not registered");
    try {
        plugin->show(title, body);
    } catch (const std::exception& e) {
        return call.reject(e.what());
    }
    call.resolve(json(true));
}

}  // namespace

std::vector<Command> notification_commands() { return {{"send_bubble", send_bubble}}; }

}  // namespace korvo::commands

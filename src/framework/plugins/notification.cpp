#include "framework/plugins/notification.hpp"

#include <algorithm>
#include <stdexcept>

#include "framework/app.hpp"

namespace korvo::fw {

void NotificationPlugin::show(const std::string& title, const std::string& body) {
    if (!app_) throw std::runtime_error("the notification plug-in is not initialised");
    // The backend talks to the notification service over D-Bus, which is safe
    // from any thread; the calling task waits for the service's answer.
    app_->backend().notify(title, body);
}

bool NotificationPlugin::invoke(const std::string& command, InvokeCall& call) {
    static const char* const unsupported[] = {"batch",         "cancel",         "create_channel",
                                              "delete_channel", "get_active",     "get_pending",
                                              "list_channels",  "register_action_types", "register_listener",
                                              "remove_active"};
    if (command == "notify" || command == "show") {
        std::string title = arg_text(call, "title");
        std::string body = arg_optional_text(call, "body").value_or("");
        if (title.empty()) throw ArgError("a notification needs a title");
        // The notification service answers over D-Bus: a task waits for it.
        app_->runtime().spawn([this, call, title, body] {
            try {
                show(title, body);
                call.resolve(json());
            } catch (const std::exception& e) {
                call.reject(e.what());
            }
        });
    } else if (command == "is_permission_granted") {
        call.resolve(json(true));
    } else if (command == "request_permission" || command == "permission_state" || command == "check_permissions") {
        call.resolve(json("granted"));
    } else if (std::find(std::begin(unsupported), std::end(unsupported), command) != std::end(unsupported)) {
        throw NotSupported(call);
    } else {
        return false;
    }
    return true;
}

}  // namespace korvo::fw

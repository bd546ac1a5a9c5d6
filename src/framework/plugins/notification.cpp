#include "framework/plugins/notification.hpp"

#include <algorithm>
#include <stdexcept>

#include "framework/app.hpp"

namespace korvo::fw {

void NotificationPlugin::show(const std::string& title, const std::string& body) {
    if (!app()) throw std::runtime_error("the notification plug-in is not initialised");
    // The backend talks to the notification service over D-Bus, which is safe
    // from any thread; the calling task waits for the service's answer.
    app()->backend().notify(title, body);
}

namespace {

void notify(NotificationPlugin& p, const InvokeCall& call) {
    std::string title = arg_text(call, "title");
    std::string body = arg_optional_text(call, "body").value_or("");
    if (title.empty()) throw ArgError("a notification needs a title");
    // The notification service answers over D-Bus: a task waits for it.
    answer_in_task(call, [&p, title, body](const InvokeCall& c) {
        p.show(title, body);
        c.resolve(json());
    });
}

void granted(NotificationPlugin&, const InvokeCall& call) { call.resolve(json("granted")); }

// The channel, action and scheduling commands are not offered here.
void unsupported(NotificationPlugin&, const InvokeCall& call) { throw NotSupported(call); }

const CommandHandlers<NotificationPlugin> notification_commands = {
    {"notify", notify},
    {"show", notify},
    {"is_permission_granted", [](NotificationPlugin&, const InvokeCall& call) { call.resolve(json(true)); }},
    {"request_permission", granted},
    {"permission_state", granted},
    {"check_permissions", granted},
    {"batch", unsupported},
    {"cancel", unsupported},
    {"create_channel", unsupported},
    {"delete_channel", unsupported},
    {"get_active", unsupported},
    {"get_pending", unsupported},
    {"list_channels", unsupported},
    {"register_action_types", unsupported},
    {"register_listener", unsupported},
    {"remove_active", unsupported},
};

}  // namespace

bool NotificationPlugin::invoke(const std::string& command, InvokeCall& call) {
    return notification_commands.run(command, *this, call);
}

}  // namespace korvo::fw

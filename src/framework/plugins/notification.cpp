#include "framework/plugins/notification.hpp"

#include <stdexcept>

#include "framework/app.hpp"

namespace korvo::fw {

void NotificationPlugin::show(const std::string& title, const std::string& body) {
    if (!app_) throw std::runtime_error("the notification plug-in is not initialised");
    // The backend talks to the notification service over D-Bus, which is safe
    // from any thread; the calling task waits for the service's answer.
    app_->backend().notify(title, body);
}

}  // namespace korvo::fw

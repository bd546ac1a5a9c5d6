#include "framework/plugins/autostart.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

bool AutostartPlugin::is_enabled() const {
    return app_->platform().autostart_enabled(app_->context().configuration.product_name.value_or("app"));
}

void AutostartPlugin::enable() {
    app_->platform().autostart_enable(app_->context().configuration.product_name.value_or("app"),
                                      app_->platform().exe_path(), args_);
}

void AutostartPlugin::disable() {
    app_->platform().autostart_disable(app_->context().configuration.product_name.value_or("app"));
}

bool AutostartPlugin::invoke(const std::string& command, InvokeCall& call) {
    if (command != "enable" && command != "disable" && command != "is_enabled") return false;
    // The entry is a file (a registry value on Windows): a task writes it.
    app_->runtime().spawn([this, command, call] {
        try {
            if (command == "enable") enable();
            else if (command == "disable") disable();
            call.resolve(command == "is_enabled" ? json(is_enabled()) : json());
        } catch (const std::exception& e) {
            call.reject(e.what());
        }
    });
    return true;
}

}  // namespace korvo::fw

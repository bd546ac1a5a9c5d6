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

}  // namespace korvo::fw

#include "framework/plugins/autostart.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

bool AutostartPlugin::is_enabled() const {
    return app()->platform().autostart_enabled(app()->context().configuration.product_name.value_or("app"));
}

void AutostartPlugin::enable() {
    app()->platform().autostart_enable(app()->context().configuration.product_name.value_or("app"),
                                      app()->platform().exe_path(), args_);
}

void AutostartPlugin::disable() {
    app()->platform().autostart_disable(app()->context().configuration.product_name.value_or("app"));
}

bool AutostartPlugin::invoke(const std::string& command, InvokeCall& call) {
    static const CommandHandlers<AutostartPlugin> commands = {
        {"enable",
         [](AutostartPlugin& p, const InvokeCall& call) {
             p.enable();
             call.resolve(json());
         }},
        {"disable",
         [](AutostartPlugin& p, const InvokeCall& call) {
             p.disable();
             call.resolve(json());
         }},
        {"is_enabled", [](AutostartPlugin& p, const InvokeCall& call) { call.resolve(json(p.is_enabled())); }},
    };
    auto handler = commands.find(command);
    if (!handler) return false;
    // The entry is a file (a registry value on Windows): a task writes it.
    answer_in_task(app()->runtime(), call, [this, handler](const InvokeCall& c) { handler(*this, c); });
    return true;
}

}  // namespace korvo::fw

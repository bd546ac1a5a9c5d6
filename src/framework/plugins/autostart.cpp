/*
 * Turns start-with-login on and off through the platform, under the product name or "app" when
 * none is configured. enable and disable both go through change, which writes the entry and then
 * tells every listener while m_ is held. The page commands run as pool tasks because the entry
 * lives on disk or in the registry.
 */
#include "framework/plugins/autostart.hpp"

#include "framework/app.hpp"
#include "framework/log.hpp"

namespace korvo::fw {

bool AutostartPlugin::is_enabled() const {
    // No lock is taken here, so the answer can race with a change being written.
    return app()->platform().autostart_enabled(app()->context().configuration.product_name.value_or("app"));
}

void AutostartPlugin::enable() { change(true); }

void AutostartPlugin::disable() { change(false); }

void AutostartPlugin::change(bool on) {
    std::lock_guard lk(m_);
    const std::string name = app()->context().configuration.product_name.value_or("app");
    // If the platform call throws, the exception leaves before any listener is told.
    if (on) app()->platform().autostart_enable(name, app()->platform().exe_path(), args_);
    else app()->platform().autostart_disable(name);
    // The entry is written: what a listener makes of it is not the caller's failure.
    for (const auto& listener : listeners_) {
        // A throwing listener is logged and the next one is still called.
        try {
            listener(on);
        } catch (const std::exception& e) {
            log().warn("a start-with-login listener failed: {}", e.what());
        } catch (...) {
            log().warn("a start-with-login listener failed");
        }
    }
}

// Takes m_ too, so a listener cannot be added while change is calling the others. A listener that
// calls back into this plug-in would lock m_ again on the same thread.
void AutostartPlugin::on_change(std::function<void(bool on)> listener) {
    std::lock_guard lk(m_);
    listeners_.push_back(std::move(listener));
}

namespace {

// The entry is a file (a registry value on Windows): a task writes and reads it.
const CommandHandlers<AutostartPlugin> autostart_commands = {
    {"enable", RunsOn::task,
     [](AutostartPlugin& p, const InvokeCall& call) {
         // An exception from enable escapes this handler, and the task answering the call rejects
         // the call with its text.
         p.enable();
         call.resolve(json());
     }},
    {"disable", RunsOn::task,
     [](AutostartPlugin& p, const InvokeCall& call) {
         p.disable();
         call.resolve(json());
     }},
    {"is_enabled", RunsOn::task, [](AutostartPlugin& p, const InvokeCall& call) { call.resolve(json(p.is_enabled())); }},
};

}  // namespace

// The plug-in itself is the context, and it outlives the task its handler runs in.
bool AutostartPlugin::invoke(const std::string& command, InvokeCall& call) {
    return autostart_commands.run(command, *this, call);
}

}  // namespace korvo::fw

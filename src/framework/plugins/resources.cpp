#include "framework/plugins/resources.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

bool ResourcesPlugin::invoke(const std::string& command, InvokeCall& call) {
    if (command != "close") return false;
    auto rid = arg_unsigned(call, "rid");
    // Releasing may write (a store saves what it holds), so it runs as a task.
    call.app->runtime().spawn_page([call, rid] {
        try {
            call.app->resources().close(rid, call.window_label);
            call.resolve(json());
        } catch (const std::exception& e) {
            call.reject(e.what());
        }
    });
    return true;
}

}  // namespace korvo::fw

#include "framework/plugins/resources.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

namespace {

// Releasing may write (a store saves what it holds), so it runs as a task.
const CommandHandlers<App> resources_commands = {
    {"close", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         app.resources().close(arg_unsigned(call, "rid"), call.window_label);
         call.resolve(json());
     }},
};

}  // namespace

bool ResourcesPlugin::invoke(const std::string& command, InvokeCall& call) {
    return resources_commands.run(command, *call.app, call);
}

}  // namespace korvo::fw

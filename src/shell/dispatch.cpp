#include <map>
#include <string_view>

#include "commands/commands.hpp"
#include "shell/shell.hpp"

namespace korvo::shell {

namespace {

void get_version(fw::InvokeCall& call) { call.resolve(json(call.app->package_version().text())); }

// The program's commands by name; a name listed twice keeps its first command.
const std::map<std::string_view, commands::Command>& command_table() {
    static const auto table = [] {
        std::map<std::string_view, commands::Command> all;
        for (auto group : {commands::auth_commands, commands::app_commands, commands::files_commands,
                           commands::notification_commands, commands::sync_commands})
            for (const auto& c : group()) all.emplace(c.name, c);
        return all;
    }();
    return table;
}

}  // namespace

bool dispatch_command(fw::InvokeCall& call) {
    if (call.name == "get_version") {
        get_version(call);
        return true;
    }
    const auto& table = command_table();
    auto cmd = table.find(call.name);
    if (cmd == table.end()) return false;
    auto run = cmd->second.run;
    // The task takes the call; should the task not start, the page still gets
    // its answer through the responder kept here.
    auto responder = call.responder;
    auto& runtime = call.app->runtime();
    try {
        runtime.spawn_page([call = std::move(call), run]() mutable { fw::run_or_reject(call, run); });
    } catch (const std::exception& e) {
        responder->reject(std::string("the command could not be started: ") + e.what());
    }
    return true;
}

}  // namespace korvo::shell

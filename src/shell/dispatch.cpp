#include <array>

#include "commands/commands.hpp"
#include "shell/shell.hpp"

namespace korvo::shell {

namespace {

void get_version(fw::InvokeCall& call) { call.resolve(json(call.app->package_version().text())); }

struct Table {
    // Commands by name length, so a call is compared only with names of its length.
    std::array<std::vector<commands::Command>, 32> by_length;

    Table() {
        std::vector<commands::Command> all;
        for (auto group : {commands::auth_commands, commands::app_commands, commands::files_commands,
                           commands::notification_commands, commands::sync_commands})
            for (const auto& c : group()) all.push_back(c);
        for (const auto& c : all)
            if (c.name.size() < by_length.size()) by_length[c.name.size()].push_back(c);
    }

    const commands::Command* find(const std::string& name) const {
        if (name.size() >= by_length.size()) return nullptr;
        for (const auto& c : by_length[name.size()])
            if (c.name == name) return &c;
        return nullptr;
    }
};

}  // namespace

bool dispatch_command(fw::InvokeCall& call) {
    if (call.name == "get_version") {
        get_version(call);
        return true;
    }
    static const Table table;
    const commands::Command* cmd = table.find(call.name);
    if (!cmd) return false;
    auto run = cmd->run;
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

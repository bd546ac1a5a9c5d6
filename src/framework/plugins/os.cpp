/*
 * Answers the "hostname" command with the platform's host name and leaves every other command
 * unhandled.
 */
#include "framework/plugins/os.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

bool OsPlugin::invoke(const std::string& command, InvokeCall& call) {
    if (command != "hostname") return false;
    call.resolve(json(call.app->platform().host_name()));
    return true;
}

}  // namespace korvo::fw

#pragma once
#include <optional>
#include <string>

#include "net/url.hpp"

namespace korvo::fw {

// Decides which framework and plug-in commands a page may call.
// The empty authority admits no plug-in command.
class AccessAuthority {
public:
    virtual ~AccessAuthority() = default;

    // None when the call is admitted, else the refusal text
    // "Command {key} not allowed by ACL".
    virtual std::optional<std::string> check_plugin_command(const std::string& key, const std::string& window_label,
                                                            const net::Url& page, bool local_page) const;

    // Whether the program's own commands are looked up in the tables for local
    // pages too. False: local pages call them freely, other pages are refused.
    virtual bool app_commands_looked_up() const { return false; }

    static std::string refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }
};

}  // namespace korvo::fw

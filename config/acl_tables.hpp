#pragma once
#include <map>
#include <string>
#include <vector>

#include "framework/acl.hpp"

namespace korvo::config {

// A capability: which windows and pages get which permissions.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;   // label patterns
    std::vector<std::string> webviews;  // label patterns
    bool local = true;                  // the application's own pages
    std::vector<std::string> remote;    // URL patterns of remote pages
    // "{namespace key}:{identifier}" of a permission, a named set or "default".
    std::vector<std::string> permissions;
    // Deny entries of a namespace's global scope, by namespace name, added
    // after those that the permissions bring.
    std::map<std::string, std::vector<fw::ScopeValue>> scope_deny;
};

// The application's one capability, "default", for the service at `base_url`
// (scheme and host, no trailing slash).
Capability default_capability(const std::string& base_url);

// Resolves a capability against the catalogue into the access-control tables.
// Every permission a reference reaches (through sets and default sets, at any
// depth) adds, per command it allows, one local grant (when the capability
// admits local pages) followed by one grant per remote pattern; commands it
// denies go to the denied table the same way. Scope values of a permission
// without commands go to the global scope of its namespace; those of a
// permission with commands become a command scope of its grants. The
// capability's own deny entries close the global scopes they name.
// Throws std::invalid_argument for a reference that names nothing, and
// fw::PatternError for a label or URL pattern that does not compile.
fw::AccessTables resolve_capability(const fw::PermissionCatalogue& catalogue, const Capability& capability);

// The name of a namespace in command keys and the global-scope table: its key
// without the "core:" prefix of the framework's own namespaces.
std::string namespace_name(const std::string& namespace_key);

// The command key of a namespace's command: "plugin:", the namespace without
// its "core:" prefix, "|", the command ("plugin:window|show").
std::string command_key(const std::string& namespace_key, const std::string& command);

}  // namespace korvo::config

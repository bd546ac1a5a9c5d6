#pragma once
#include <string>

#include "framework/acl.hpp"

namespace korvo::config {

// "allow-" / "deny-" followed by the command with every "_" written as "-".
std::string allow_id(const std::string& command);
std::string deny_id(const std::string& command);

// The permission catalogue of the 19 command namespaces the application draws
// on: the framework's core set and namespaces, and one namespace per plug-in.
fw::PermissionCatalogue build_permission_catalogue();

}  // namespace korvo::config

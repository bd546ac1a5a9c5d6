#pragma once
#include <string_view>
#include <vector>

namespace korvo::config {
// The page-side scripts: the framework's core script first, then one per
// plug-in in alphabetical order of the plug-in names.
std::vector<std::string_view> page_scripts();
}

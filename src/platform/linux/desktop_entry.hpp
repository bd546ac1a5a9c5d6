#pragma once
// Desktop Entry files (freedesktop.org): launchers and session start entries.
#include <filesystem>
#include <string>
#include <vector>

namespace korvo::platform::linux_desktop {

// A value of type string: backslash, newline, tab and carriage return escaped.
std::string entry_string(const std::string& value);
// The value of an Exec key that runs `argv` as it is: every argument quoted,
// '%' doubled (no field codes), then escaped as a string value.
std::string entry_exec(const std::vector<std::string>& argv);
// An application entry; `keys` are written in order after Type=Application.
std::string application_entry(const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace korvo::platform::linux_desktop

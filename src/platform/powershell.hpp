#pragma once
#include <string>
#include <string_view>

namespace korvo::platform {

// A text as a PowerShell single-quoted string literal: the quote marks
// PowerShell reads as one (', and U+2018 to U+201B) are doubled.
std::string powershell_quoted(std::string_view text);

// The one-line Windows PowerShell script that makes the shortcut file
// `shortcut_path` through WScript.Shell: it starts `program` with
// "--module {module}" and is described "Korvo - {label}". Every value is
// quoted, so none can end its literal. All texts are UTF-8.
std::string shortcut_script(std::string_view shortcut_path, std::string_view program, std::string_view module,
                            std::string_view label);

}  // namespace korvo::platform

/*
 * Builds PowerShell command text. powershell_quoted wraps any text in a single-quoted literal, and
 * shortcut_script passes each value of a WScript.Shell shortcut through it, so a name holding
 * quotes cannot end the literal early.
 */
#include "platform/powershell.hpp"

namespace korvo::platform {

std::string powershell_quoted(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Inside single quotes PowerShell reads a doubled quote as one, so it's becomes 'it''s'.
        if (c == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            // PowerShell also takes these typographic marks as single quotes, so each one is
            // written twice, its three bytes copied unchanged.
            std::string_view mark = text.substr(i, 3);
            out.append(mark).append(mark);
            i += 2;
            continue;
        }
        out += c;
    }
    return out + "'";
}

std::string shortcut_script(std::string_view shortcut_path, std::string_view program, std::string_view module,
                            std::string_view label) {
    std::string args = "--module ";
    args += module;
    std::string description = "Korvo - ";
    description += label;
    return "$ws = New-Object -ComObject WScript.Shell; $s = $ws.CreateShortcut(" + powershell_quoted(shortcut_path) +
           "); $s.TargetPath = " + powershell_quoted(program) + "; $s.Arguments = " + powershell_quoted(args) +
           "; $s.Description = " + powershell_quoted(description) + "; $s.Save()";
}

}  // namespace korvo::platform

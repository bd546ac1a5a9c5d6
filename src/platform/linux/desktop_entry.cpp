/*
 * Builds Desktop Entry text. Values are escaped for a single line, and an Exec value quotes each
 * argument before the whole value is escaped again as a string.
 */
#include "platform/linux/desktop_entry.hpp"

namespace korvo::platform::linux_desktop {

std::string entry_string(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string entry_exec(const std::vector<std::string>& argv) {
    std::string exec;
    for (const auto& arg : argv) {
        if (!exec.empty()) exec += ' ';
        exec += '"';
        for (char c : arg) {
            // Inside quotes these four characters take a backslash, and % becomes %% so that no
            // field code is read. Because entry_string then doubles every backslash, the argument
            // a"b becomes "a\"b" and is written as "a\\"b".
            if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
            if (c == '%') exec += '%';
            exec += c;
        }
        exec += '"';
    }
    return entry_string(exec);
}

std::string application_entry(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string text = "[Desktop Entry]\nType=Application\n";
    for (const auto& [k, v] : keys) text += k + "=" + v + "\n";
    return text;
}

}  // namespace korvo::platform::linux_desktop

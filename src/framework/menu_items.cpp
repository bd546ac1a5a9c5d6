/*
 * Searches menu items by id and parses accelerator texts. parse_accelerator splits the text on
 * '+', turns each part before the last into one modifier flag, and normalises the last part into a
 * key name. Accelerator::text writes an accelerator back out with its modifiers in a fixed order.
 */
#include "framework/window.hpp"

#include <cctype>
#include <map>
#include "base/text.hpp"

namespace korvo::fw {

// Depth-first: an item's children are searched before its later siblings. Separators never match,
// even when their id equals the one sought.
const MenuItemSpec* find_menu_item(const std::vector<MenuItemSpec>& items, const std::string& id) {
    for (const auto& i : items) {
        if (!i.separator && i.id == id) return &i;
        if (const auto* c = find_menu_item(i.children, id)) return c;
    }
    return nullptr;
}

MenuItemSpec* find_menu_item(std::vector<MenuItemSpec>& items, const std::string& id) {
    return const_cast<MenuItemSpec*>(find_menu_item(static_cast<const std::vector<MenuItemSpec>&>(items), id));
}

}  // namespace korvo::fw

namespace korvo::fw {

namespace {

// The named keys, by their lower-case spelling.
const std::map<std::string, std::string>& named_keys() {
    // Lookup uses the lower-cased text, so "ESC", "Esc" and "esc" all give Escape. The values are
    // the spellings that text emits.
    static const std::map<std::string, std::string> k = {
        {"enter", "Enter"},       {"return", "Enter"},     {"escape", "Escape"}, {"esc", "Escape"},
        {"tab", "Tab"},           {"space", "Space"},      {"backspace", "Backspace"},
        {"delete", "Delete"},     {"insert", "Insert"},    {"home", "Home"},     {"end", "End"},
        {"pageup", "PageUp"},     {"pagedown", "PageDown"}, {"up", "Up"},        {"down", "Down"},
        {"left", "Left"},         {"right", "Right"},      {"plus", "Plus"},     {"minus", "Minus"},
    };
    return k;
}

}  // namespace

// Modifiers are always written in the order Ctrl, Shift, Alt, Super, so "shift+ctrl+a" is parsed
// and then written as "Ctrl+Shift+A".
std::string Accelerator::text() const {
    std::string out;
    if (ctrl) out += "Ctrl+";
    if (shift) out += "Shift+";
    if (alt) out += "Alt+";
    if (super) out += "Super+";
    return out + key;
}

std::optional<Accelerator> parse_accelerator(const std::string& text) {
    std::vector<std::string> parts = base::split(text, '+');
    Accelerator a;
    // Every part except the last is a modifier.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string m = base::ascii_lower(parts[i]);
        bool* flag = nullptr;
        if (m == "ctrl" || m == "control" || m == "cmd" || m == "command" || m == "cmdorctrl" ||
            m == "commandorcontrol")
            flag = &a.ctrl;
        else if (m == "shift")
            flag = &a.shift;
        else if (m == "alt" || m == "option")
            flag = &a.alt;
        else if (m == "super" || m == "meta")
            flag = &a.super;
        // "Ctrl+Cmd+A" is refused because both parts set ctrl, and "Hyper+A" is refused because
        // Hyper is not a known modifier.
        if (!flag || *flag) return std::nullopt;  // unknown or repeated
        *flag = true;
    }
    const std::string& key = parts.back();
    std::string k = base::ascii_lower(key);
    // A single letter or digit is upper-cased, so "a" gives "A".
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        a.key = std::string(1, char(std::toupper(static_cast<unsigned char>(key[0]))));
    } else if (auto n = named_keys().find(k); n != named_keys().end()) {
        a.key = n->second;
    } else if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::isdigit(static_cast<unsigned char>(k[1])) &&
               (k.size() == 2 || std::isdigit(static_cast<unsigned char>(k[2])))) {
        int n = std::stoi(k.substr(1));
        // Function keys run from f1 to f24 with no leading zero: "f0", "f05" and "f25" are
        // refused, while "f12" gives "F12".
        if (n < 1 || n > 24 || k[1] == '0') return std::nullopt;
        a.key = "F" + std::to_string(n);
    } else {
        return std::nullopt;
    }
    return a;
}

}  // namespace korvo::fw

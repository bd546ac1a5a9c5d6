/*
 * Searches a menu tree depth-first for an item id, skipping separators. The non-const overload
 * reuses the const search and casts its result back.
 */
#include "framework/window.hpp"

namespace korvo::fw {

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

/*
 * Builds GTK menu widgets from MenuItemSpec lists and turns accelerator key names into GDK key
 * names. fill_gtk_menu walks the items in order and recurses into children for submenus. Each
 * clickable entry gets its id and its own heap copy of the shared click callback as object data,
 * and GObject frees both when the widget goes. On activation the entry reads both back and calls
 * the callback with the id. An accel group turns parsed accelerators into visible shortcuts, and a
 * widget map records entries by id.
 */
#include "framework/gtk/gtk_menus.hpp"

#include <gtk/gtk.h>

#include "base/text.hpp"
#include "framework/gtk/c_entry.hpp"

namespace korvo::fw::gtk {

std::string gdk_key_name(const std::string& key) {
    // Built once on first call. Keys are the accelerator spellings and values are the keysym names
    // that gdk_keyval_from_name accepts.
    static const std::map<std::string, std::string> names = {
        {"Enter", "Return"},     {"Escape", "Escape"},     {"Tab", "Tab"},       {"Space", "space"},
        {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Insert", "Insert"}, {"Home", "Home"},
        {"End", "End"},          {"PageUp", "Page_Up"},    {"PageDown", "Page_Down"}, {"Up", "Up"},
        {"Down", "Down"},        {"Left", "Left"},         {"Right", "Right"},   {"Plus", "plus"},
        {"Minus", "minus"},
    };
    if (auto it = names.find(key); it != names.end()) return it->second;
    // A single character is lowered, so "Q" gives "q", the keysym of the letter key; shift travels
    // in the modifier mask instead.
    if (key.size() == 1) return std::string(1, base::ascii_lower(key[0]));
    // Any other name that is not in the map passes through unchanged.
    return key;  // F1 to F24
}

void fill_gtk_menu(GtkWidget* shell, const std::vector<MenuItemSpec>& items, std::shared_ptr<MenuClick> on_click,
                   GtkAccelGroup* accel, std::map<std::string, GtkWidget*>* widgets) {
    for (const auto& it : items) {
        GtkWidget* w = it.separator  ? gtk_separator_menu_item_new()
                       : it.checkable ? gtk_check_menu_item_new_with_label(it.text.c_str())
                                      : gtk_menu_item_new_with_label(it.text.c_str());
        if (it.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
        // Children alone are enough to make a submenu, and a submenu parent gets no click handler
        // and no accelerator.
        if (it.submenu || !it.children.empty()) {
            GtkWidget* sub = gtk_menu_new();
            // Submenus share the group, so shortcuts of nested entries work too.
            if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
            fill_gtk_menu(sub, it.children, on_click, accel, widgets);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        } else if (!it.separator) {
            // Both data are freed with the widget: the id through g_free, the shared_ptr copy
            // through the deleter. This keeps on_click alive while any entry exists.
            g_object_set_data_full(G_OBJECT(w), "korvo-id", g_strdup(it.id.c_str()), g_free);
            g_object_set_data_full(G_OBJECT(w), "korvo-click", new std::shared_ptr<MenuClick>(on_click),
                                   [](gpointer p) { delete static_cast<std::shared_ptr<MenuClick>*>(p); });
            // Unary + makes the captureless lambda a plain function pointer; it takes its state
            // from object data, not from user data.
            g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                                 guarded("a menu entry's click", [&] {
                                     auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "korvo-id"));
                                     auto* click = static_cast<std::shared_ptr<MenuClick>*>(
                                         g_object_get_data(G_OBJECT(mi), "korvo-click"));
                                     // Calls only when the id, the callback copy and a non-empty
                                     // function are all present.
                                     if (id && click && **click) (**click)(id);
                                 });
                             }),
                             nullptr);
            if (accel) {
                if (auto a = parse_accelerator(it.accelerator)) {
                    // A name such as "PageUp" becomes "Page_Up" before lookup. A name GDK does not
                    // know yields GDK_KEY_VoidSymbol, and the entry then gets no shortcut.
                    guint key = gdk_keyval_from_name(gdk_key_name(a->key).c_str());
                    int mods = (a->ctrl ? GDK_CONTROL_MASK : 0) | (a->shift ? GDK_SHIFT_MASK : 0) |
                               (a->alt ? GDK_MOD1_MASK : 0) | (a->super ? GDK_SUPER_MASK : 0);
                    if (key != GDK_KEY_VoidSymbol)
                        gtk_widget_add_accelerator(w, "activate", accel, key, GdkModifierType(mods), GTK_ACCEL_VISIBLE);
                }
            }
        }
        // Applied to every entry, separators and submenu parents included.
        gtk_widget_set_sensitive(w, it.enabled);
        // A later entry with the same id replaces an earlier one in the map.
        if (widgets && !it.id.empty() && !it.separator) (*widgets)[it.id] = w;
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
    }
}

}  // namespace korvo::fw::gtk

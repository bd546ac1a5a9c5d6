#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/window.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _GVariant GVariant;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace korvo::fw::gtk {

// Runs `fn` on the GTK main context (at once when called there).
void invoke_main(std::function<void()> fn);

// The window system's name of a key of an accelerator ("q", "F5", "Return").
std::string gdk_key_name(const std::string& key);

using MenuClick = std::function<void(const std::string& id)>;
// Fills a GTK menu or menu bar with entries. A chosen entry's id goes to
// `on_click`, which the entries keep alive. With an accelerator group, the
// entries' accelerators are shortcuts of the window that has the group.
// `widgets`, when given, gets the entries by id. Main thread.
void fill_gtk_menu(GtkWidget* shell, const std::vector<MenuItemSpec>& items, std::shared_ptr<MenuClick> on_click,
                   GtkAccelGroup* accel = nullptr, std::map<std::string, GtkWidget*>* widgets = nullptr);

// A menu tree exported over D-Bus with the com.canonical.dbusmenu protocol
// (libdbusmenu-glib's server), as tray hosts and global menu bars read it.
// Main thread only.
class DbusMenu {
public:
    DbusMenu(std::string object_path, const std::vector<MenuItemSpec>& items,
             std::function<void(const std::string& item_id)> on_click);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    const std::string& object_path() const { return path_; }
    // False when no item has that id.
    bool set_item_text(const std::string& id, const std::string& text);
    // Replaces the whole tree; the menu's readers are told its layout changed.
    void set_items(const std::vector<MenuItemSpec>& items);

private:
    void add_items(DbusmenuMenuitem* parent, const std::vector<MenuItemSpec>& items);
    std::string path_;
    std::function<void(const std::string&)> on_click_;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    std::map<std::string, DbusmenuMenuitem*> items_;
    std::vector<std::unique_ptr<std::string>> ids_;  // the click handlers' data
    int next_id_ = 1;
};

// One org.kde.StatusNotifierItem object on the session bus. It registers
// with org.kde.StatusNotifierWatcher whenever a watcher is on the bus (again
// after a watcher restarts) and tells its owner when that changes. Activate
// is a left click, SecondaryActivate a middle one, ContextMenu a right one.
// Main thread only; any number of items can live in one process.
class StatusNotifierItem {
public:
    struct Handlers {
        std::function<void(const TrayIconEvent&)> on_icon;
        std::function<void(bool registered)> on_registered;  // a watcher holds the item, or no longer
    };
    StatusNotifierItem(GDBusConnection* bus, std::string object_path, const TraySpec& spec,
                       std::string menu_path, Handlers handlers);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    const std::string& object_path() const { return path_; }
    bool registered() const { return registered_; }
    // Each change is signalled to the tray host, which reads the new value.
    void set_icon(const Image& icon);
    void set_title(const std::string& title);
    void set_tooltip(const std::string& tooltip);
    void set_active(bool active);  // a passive item is one the host need not show

    struct Impl;

private:
    GVariant* pixmaps() const;
    void take_icon(const Image& icon);
    void signal(const char* name, GVariant* args = nullptr);
    void watcher_appeared();
    void watcher_vanished();
    GDBusConnection* bus_;
    std::string path_, menu_path_, id_, title_, tooltip_;
    std::vector<unsigned char> argb_;  // the icon, ARGB32 in network byte order
    int icon_w_ = 0, icon_h_ = 0;
    bool active_ = true;
    Handlers handlers_;
    unsigned object_id_ = 0, watch_id_ = 0;
    bool registered_ = false;
    std::shared_ptr<bool> alive_;
};

// A tray icon for this desktop: a StatusNotifierItem with a dbusmenu where a
// watcher runs, an XEmbed status icon where none does, and no icon at all
// (but a working program) where the desktop has neither. Main thread.
std::shared_ptr<Tray> make_tray(const TraySpec& spec);

}  // namespace korvo::fw::gtk

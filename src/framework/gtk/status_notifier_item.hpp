#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/window.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace korvo::fw::gtk {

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
        // Whether a watcher is on the bus: told once the bus has answered,
        // and at each change, before the item registers with it.
        std::function<void(bool present)> on_watcher;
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

}  // namespace korvo::fw::gtk

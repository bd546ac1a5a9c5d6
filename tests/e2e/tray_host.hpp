#pragma once
// A tray host on the session bus, as a desktop's panel is one: it plays
// org.kde.StatusNotifierWatcher, takes the items that register, reads their
// menus through com.canonical.dbusmenu and clicks them.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/json.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace korvo::e2e {

struct TrayItem {
    std::string bus_name, path;
};

// The labels of a menu node's entries, as layout() gives them ("-" for a separator).
std::vector<std::string> menu_labels(const json& node);

class TrayHost {
public:
    // Owns the watcher name; throws std::runtime_error when it cannot.
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // The first item that registers (waits for it).
    std::optional<TrayItem> wait_item(std::chrono::milliseconds wait = std::chrono::seconds(20));
    // The item whose "Id" property is `id` (waits for it to register).
    std::optional<TrayItem> wait_item_with_id(const std::string& id,
                                              std::chrono::milliseconds wait = std::chrono::seconds(20));
    // Whether the item's object still answers on the bus.
    bool on_bus(const TrayItem& item);

    // A property of the item (org.kde.StatusNotifierItem), as text of GVariant form.
    std::string property(const TrayItem& item, const std::string& name);
    // The menu tree: {"id": n, "label": text, "type": text, "children": [...]}, and
    // "toggle-state" for a check item.
    json layout(const TrayItem& item);
    // The dbusmenu id of the entry with this label; -1 when there is none.
    int find(const TrayItem& item, const std::string& label);
    // Clicks an entry of the menu, as the host does when the user chooses it.
    void click(const TrayItem& item, int id);
    // A left click on the icon.
    void activate(const TrayItem& item);

private:
    void serve(std::promise<std::string>& ready);
    std::string menu_path(const TrayItem& item);

    GDBusConnection* bus_ = nullptr;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<TrayItem> items_;

public:
    void registered(const std::string& sender, const std::string& service);
};

}  // namespace korvo::e2e

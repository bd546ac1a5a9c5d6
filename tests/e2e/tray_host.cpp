/*
 * Acts as the tray watcher on the session bus for the tests. The constructor starts a thread that
 * opens its own bus connection, exports the watcher object, claims the watcher name and runs a
 * private main loop. Items that call RegisterStatusNotifierItem land in a list guarded by a mutex
 * and a condition variable, which the wait methods read. The other methods make synchronous calls
 * on that same connection from the test's thread to read item properties, fetch the menu layout as
 * JSON, and send clicks or activation. The destructor quits the loop and joins the thread, which
 * then closes the connection.
 */
#include "e2e/tray_host.hpp"

#include <gio/gio.h>

#include <future>
#include <stdexcept>

namespace korvo::e2e {

namespace {

// Introspection data for the interface that serve() exports; tray items call
// RegisterStatusNotifierItem on it.
constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Calls the item's own bus name with a 10-second timeout. A failure becomes a runtime_error naming
// the method, which on_bus relies on to tell that an item is gone. The caller owns the returned
// reply.
GVariant* call(GDBusConnection* bus, const TrayItem& item, const char* path, const char* iface, const char* method,
               GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, item.bus_name.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!r) {
        std::string msg = err ? err->message : "unknown";
        if (err) g_error_free(err);
        throw std::runtime_error(std::string(method) + " failed: " + msg);
    }
    return r;
}

// Turns one menu layout node (id, property dictionary, children wrapped in variants) into JSON,
// recursing into the children. Label and type default to empty strings. toggle-state is set only
// when the node carries it, so callers can use value("toggle-state", -1).
json layout_node(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* kids = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &kids);
    json out = {{"id", id}, {"label", ""}, {"type", ""}, {"children", json::array()}};
    const char* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) out["label"] = s;
    if (g_variant_lookup(props, "type", "&s", &s)) out["type"] = s;
    gint32 toggle = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &toggle)) out["toggle-state"] = toggle;
    GVariantIter it;
    g_variant_iter_init(&it, kids);
    // Both g_variant_iter_next_value and g_variant_get_variant return new references, so each is
    // released once the child is converted.
    while (GVariant* v = g_variant_iter_next_value(&it)) {
        GVariant* child = g_variant_get_variant(v);
        out["children"].push_back(layout_node(child));
        g_variant_unref(child);
        g_variant_unref(v);
    }
    g_variant_unref(props);
    g_variant_unref(kids);
    return out;
}

// Depth-first search, root included, that returns the id of the first node with this label. It
// returns -1 when there is none, which is why callers test >= 0.
int find_label(const json& node, const std::string& label) {
    if (node["label"] == label) return node["id"].get<int>();
    for (const auto& c : node["children"])
        if (int id = find_label(c, label); id >= 0) return id;
    return -1;
}

}  // namespace

// Looks only at the root's direct children and turns separators into "-". For example, Hola, a
// separator and Mudo give {"Hola", "-", "Mudo"}.
std::vector<std::string> menu_labels(const json& node) {
    std::vector<std::string> out;
    for (const auto& c : node["children"]) out.push_back(c["type"] == "separator" ? "-" : c["label"].get<std::string>());
    return out;
}

// Blocks until serve answers through the promise. An empty string means the name is owned and the
// loop is about to run. Anything else means the thread has already cleaned up, so it is joined and
// the message is thrown.
TrayHost::TrayHost() {
    std::promise<std::string> ready;
    auto fut = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    std::string error = fut.get();
    if (!error.empty()) {
        if (thread_.joinable()) thread_.join();
        throw std::runtime_error(error);
    }
}

// loop_ is set only when the watcher name was owned. Quitting it lets serve close the connection
// before join returns.
TrayHost::~TrayHost() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
}

void TrayHost::serve(std::promise<std::string>& ready) {
    // Pushing a private context as the thread default makes the connection and the exported object
    // dispatch their callbacks on this thread's loop, not on the process's default context.
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    // The connection is private, not the shared session singleton, so closing it at teardown
    // releases the watcher name without touching other bus users in the process.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address)
        bus_ = g_dbus_connection_new_for_address_sync(
            address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
    g_free(address);
    if (!bus_) {
        ready.set_value(std::string("no session bus: ") + (err ? err->message : "unknown"));
        if (err) g_error_free(err);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    // The method handler records RegisterStatusNotifierItem and answers every method,
    // RegisterStatusNotifierHost included, with an empty reply. The property handler reports a
    // registered host, protocol version 0, and an empty list for RegisteredStatusNotifierItems.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
            if (std::string(method) == "RegisterStatusNotifierItem") {
                const char* service = nullptr;
                g_variant_get(params, "(&s)", &service);
                // The sender is the caller's unique name. It is needed when the item registers
                // with an object path instead of a bus name.
                static_cast<TrayHost*>(self)->registered(sender, service);
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
            std::string p = name;
            if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (p == "ProtocolVersion") return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    // Flag 4 asks D-Bus not to queue for the name. Reply 1 means primary owner; anything else,
    // including a failed call that leaves reply at 0, fails construction.
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    guint reply = 0;
    if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
    }
    if (reply != 1) {
        ready.set_value("cannot own org.kde.StatusNotifierWatcher");
        if (err) g_error_free(err);
    } else {
        loop_ = g_main_loop_new(ctx_, FALSE);
        ready.set_value("");
        // Runs until the destructor quits it, and registrations are handled on this thread
        // meanwhile.
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
    }
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
}

// An item may register with an object path, in which case its bus name is the sender, or with a
// bus name, in which case the path is /StatusNotifierItem. Duplicates are kept.
void TrayHost::registered(const std::string& sender, const std::string& service) {
    std::lock_guard lk(m_);
    if (!service.empty() && service[0] == '/') items_.push_back({sender, service});
    else items_.push_back({service, "/StatusNotifierItem"});
    cv_.notify_all();
}

// Returns the earliest registration, not the latest. It returns nullopt if none arrives in time.
std::optional<TrayItem> TrayHost::wait_item(std::chrono::milliseconds wait) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, wait, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
}

// Each pass looks only at registrations added since the last one, under one overall deadline.
// Property text is GVariant-printed, so the string id "korvo-page-pagina" matches
// "'korvo-page-pagina'". Items that have left the bus are skipped.
std::optional<TrayItem> TrayHost::wait_item_with_id(const std::string& id, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    std::size_t seen = 0;
    while (true) {
        std::vector<TrayItem> fresh;
        {
            std::unique_lock lk(m_);
            if (!cv_.wait_until(lk, end, [&] { return items_.size() > seen; })) return std::nullopt;
            fresh.assign(items_.begin() + std::ptrdiff_t(seen), items_.end());
            seen = items_.size();
        }
        for (const auto& item : fresh)
            if (on_bus(item) && property(item, "Id") == "'" + id + "'") return item;
    }
}

// Any failing Get, whatever its cause, counts as off the bus.
bool TrayHost::on_bus(const TrayItem& item) {
    try {
        property(item, "Id");
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Returns the property as g_variant_print text without type annotations, so callers match
// substrings such as tooltip text or pixel bytes.
std::string TrayHost::property(const TrayItem& item, const std::string& name) {
    GVariant* r = call(bus_, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    gchar* text = g_variant_print(v, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

std::string TrayHost::menu_path(const TrayItem& item) {
    std::string p = property(item, "Menu");  // objectpath '/MenuBar' or '/MenuBar'
    // For example, "objectpath '/MenuBar'" yields "/MenuBar", the text between the first and last
    // quote.
    auto a = p.find('\''), b = p.rfind('\'');
    return p.substr(a + 1, b - a - 1);
}

// GetLayout from parent 0 with depth -1 fetches the whole tree, and an empty property list asks
// for all properties. The revision is read and dropped. The menu path is looked up afresh on each
// call.
json TrayHost::layout(const TrayItem& item) {
    const char* no_props[] = {nullptr};
    GVariant* r = call(bus_, item, menu_path(item).c_str(), "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, -1, no_props));
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    json out = layout_node(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

int TrayHost::find(const TrayItem& item, const std::string& label) { return find_label(layout(item), label); }

// Sends a "clicked" event with int32 0 as its data and a timestamp of 0 to the entry with the id
// that find returned.
void TrayHost::click(const TrayItem& item, int id) {
    GVariant* r = call(bus_, item, menu_path(item).c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    g_variant_unref(r);
}

// Activate at coordinates 0,0, as a primary click on the icon.
void TrayHost::activate(const TrayItem& item) {
    GVariant* r = call(bus_, item, item.path.c_str(), "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0));
    g_variant_unref(r);
}

}  // namespace korvo::e2e

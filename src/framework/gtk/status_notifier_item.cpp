/*
 * Exports a tray icon as an org.kde.StatusNotifierItem object on a D-Bus connection and registers
 * it with the watcher. The constructor converts the icon, registers the object from the XML
 * interface with Impl's static callbacks, and watches the watcher's name. When the watcher
 * appears, it is asked asynchronously to register the item's path, and handlers_ hear of the
 * watcher's presence and of the registration result. Properties are answered from the fields at
 * request time, so each setter stores its value and emits the matching New* signal for hosts to
 * read again. The shared alive_ flag lets a registration reply that arrives after destruction be
 * ignored.
 */
#include "framework/gtk/status_notifier_item.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <stdexcept>

#include "framework/gtk/c_entry.hpp"
#include "framework/log.hpp"

namespace korvo::fw::gtk {

namespace {

// Used both as the destination bus name and as the interface name of the register call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once and kept for the life of the process; the node holds the single interface declared
// above.
GDBusInterfaceInfo* item_interface() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    return node->interfaces[0];
}

// A new empty array of (width, height, bytes) pixmaps.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Reports a press and then a release, so handlers see a whole click.
void click(const StatusNotifierItem::Handlers& h, MouseButton b) {
    if (!h.on_icon) return;
    h.on_icon({TrayIconEventKind::Click, b, MouseButtonState::Down});
    h.on_icon({TrayIconEventKind::Click, b, MouseButtonState::Up});
}

}  // namespace

struct StatusNotifierItem::Impl {
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant*, GDBusMethodInvocation* inv, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        g_dbus_method_invocation_return_value(inv, nullptr);
        // Answered first: a handler may run a nested loop (a dialog).
        guarded("the tray icon's click", [&] {
            // Activate maps to Left, SecondaryActivate to Middle and ContextMenu to Right. Scroll
            // and the coordinates are answered but not used.
            std::string m = method;
            if (m == "Activate") click(item->handlers_, MouseButton::Left);
            else if (m == "SecondaryActivate") click(item->handlers_, MouseButton::Middle);
            else if (m == "ContextMenu") click(item->handlers_, MouseButton::Right);
        });
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError** error, gpointer self) {
        GVariant* value = nullptr;
        // A null result becomes a D-Bus error for the caller.
        guarded("a tray icon property", [&] { value = property(static_cast<StatusNotifierItem*>(self), name); });
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the property %s cannot be read now", name);
        return value;
    }

    static GVariant* property(StatusNotifierItem* item, const gchar* name) {
        std::string p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(item->id_.c_str());
        if (p == "Title") return g_variant_new_string(item->title_.c_str());
        // Status follows active_, which set_active changes.
        if (p == "Status") return g_variant_new_string(item->active_ ? "Active" : "Passive");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(item->menu_path_.c_str());
        // Only IconPixmap carries the image. The icon-name properties fall through to the empty
        // string below.
        if (p == "IconPixmap") return item->pixmaps();
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), item->tooltip_.c_str(), "");
        // Every other declared property ends here.
        return g_variant_new_string("");  // the icon names and the movie: none
    }
};

// Takes its own reference to the bus, and id_ prefixes the spec's id with "korvo-".
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string object_path, const TraySpec& spec,
                                       std::string menu_path, Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      path_(std::move(object_path)),
      menu_path_(std::move(menu_path)),
      id_("korvo-" + spec.id),
      title_(spec.title),
      tooltip_(spec.tooltip),
      handlers_(std::move(handlers)),
      alive_(std::make_shared<bool>(true)) {
    active_ = spec.visible;
    if (spec.owned_icon)
        take_icon({spec.owned_icon->rgba.data(), spec.owned_icon->rgba.size(), spec.owned_icon->width,
                   spec.owned_icon->height});
    else
        take_icon(spec.icon);
    // set_property is null because every property is read-only.
    static const GDBusInterfaceVTable vtable = {Impl::method_call, Impl::get_property, nullptr, {}};
    GError* err = nullptr;
    // this is the user data through which Impl reaches the fields, so the object stays registered
    // only until the destructor.
    object_id_ = g_dbus_connection_register_object(bus_, path_.c_str(), item_interface(), &vtable, this, nullptr, &err);
    if (!object_id_) {
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        // A throwing constructor runs no destructor, so the bus reference is released here.
        g_object_unref(bus_);
        throw std::runtime_error("cannot export the tray icon on the session bus: " + msg);
    }
    // The bus says, without blocking, whether a watcher is there now and
    // whenever that changes.
    watch_id_ = g_bus_watch_name_on_connection(
        bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            guarded("the tray host's arrival", [&] { static_cast<StatusNotifierItem*>(self)->watcher_appeared(); });
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            guarded("the tray host's leaving", [&] { static_cast<StatusNotifierItem*>(self)->watcher_vanished(); });
        },
        this, nullptr);
}

// Pending registration replies hold only a weak_ptr to the flag, so after destruction they find it
// gone or false and return without touching the item.
StatusNotifierItem::~StatusNotifierItem() {
    *alive_ = false;
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    g_object_unref(bus_);
}

void StatusNotifierItem::take_icon(const Image& icon) {
    argb_.clear();
    icon_w_ = icon_h_ = 0;
    // A missing or short buffer gives no icon: a 16×16 icon needs at least 1024 bytes, and
    // pixmaps() then returns an empty array.
    if (!icon.rgba || icon.size < std::size_t(icon.width) * icon.height * 4) return;
    icon_w_ = int(icon.width);
    icon_h_ = int(icon.height);
    argb_.reserve(std::size_t(icon_w_) * icon_h_ * 4);
    for (std::size_t i = 0; i < std::size_t(icon_w_) * icon_h_; ++i) {
        const std::uint8_t* px = icon.rgba + i * 4;
        // Reorders each pixel from R,G,B,A into A,R,G,B byte order.
        argb_.insert(argb_.end(), {px[3], px[0], px[1], px[2]});
    }
}

void StatusNotifierItem::signal(const char* name, GVariant* args) {
    // A null destination sends the signal to every listener on the bus.
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), "org.kde.StatusNotifierItem", name, args, nullptr);
}

void StatusNotifierItem::set_icon(const Image& icon) {
    take_icon(icon);
    signal("NewIcon");
}

void StatusNotifierItem::set_title(const std::string& title) {
    title_ = title;
    signal("NewTitle");
}

void StatusNotifierItem::set_tooltip(const std::string& tooltip) {
    tooltip_ = tooltip;
    signal("NewToolTip");
}

void StatusNotifierItem::set_active(bool active) {
    active_ = active;
    signal("NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
}

GVariant* StatusNotifierItem::pixmaps() const {
    if (argb_.empty()) return empty_pixmaps();
    // The bytes are copied into the variant, which holds one pixmap of the icon's size.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", icon_w_, icon_h_, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

void StatusNotifierItem::watcher_appeared() {
    // Presence is reported before the register call is answered, so the tray can update at once.
    if (handlers_.on_watcher) handlers_.on_watcher(true);
    struct Ctx {
        std::weak_ptr<bool> alive;
        StatusNotifierItem* item;
    };
    // -1 selects the default timeout. The callback takes ownership of the heap Ctx through a
    // unique_ptr, which frees it on every path.
    g_dbus_connection_call(
        bus_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(p));
            GError* err = nullptr;
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
            if (r) g_variant_unref(r);
            auto alive = ctx->alive.lock();
            // The item has been destroyed, so only the error is freed.
            if (!alive || !*alive) {
                if (err) g_error_free(err);
                return;
            }
            guarded("the tray icon's registration", [&] {
                if (err) {
                    log().warn("the tray host refused the tray icon: {}", err->message);
                    if (ctx->item->handlers_.on_registered) ctx->item->handlers_.on_registered(false);
                    return;
                }
                // registered_ is set only on success, so watcher_vanished knows whether to report
                // an unregistration.
                ctx->item->registered_ = true;
                if (ctx->item->handlers_.on_registered) ctx->item->handlers_.on_registered(true);
            });
            if (err) g_error_free(err);
        },
        new Ctx{alive_, this});
}

void StatusNotifierItem::watcher_vanished() {
    // If the item was registered and the watcher leaves, on_watcher(false) and then
    // on_registered(false) run; if it never registered, only on_watcher(false) runs.
    bool was = registered_;
    registered_ = false;
    if (handlers_.on_watcher) handlers_.on_watcher(false);
    if (handlers_.on_registered && was) handlers_.on_registered(false);
}

}  // namespace korvo::fw::gtk

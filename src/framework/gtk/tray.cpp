/*
 * Puts a program's tray icon on a Linux desktop through three cooperating pieces. DbusMenu exports
 * the menu tree with com.canonical.dbusmenu. StatusNotifierItem exports the icon object and
 * registers it with a watcher each time one appears on the session bus. GtkTray, made by
 * make_tray, owns both, a GTK popup menu built from the same item list, and a fallback
 * GtkStatusIcon; the item's on_registered handler drives update_status_icon, so the XEmbed icon
 * shows only while the tray is visible and no watcher holds the item. Callbacks reach the TraySpec
 * handlers through weak pointers, so any arriving after the tray is gone do nothing.
 */
#include "framework/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "framework/log.hpp"
#include "base/text.hpp"

namespace korvo::fw::gtk {

namespace {

// The watcher's bus name, reused below as the interface name of the RegisterStatusNotifierItem
// call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// dbusmenu labels take "_" as the mnemonic mark; ours are plain texts.
std::string dbusmenu_label(const std::string& text) {
    std::string out;
    // Each underscore is doubled, so "Save_As" becomes "Save__As" and shows a literal underscore
    // instead of marking the next letter as a mnemonic.
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// PNG bytes of an icon, as dbusmenu carries icons.
std::string png_bytes(const OwnedImage& img) {
    // An empty result makes the caller leave the icon out; this happens when the width is zero or
    // the buffer holds fewer than width*height*4 RGBA bytes, e.g. fewer than 1024 bytes for a
    // 16x16 icon.
    if (img.rgba.size() < std::size_t(img.width) * img.height * 4 || !img.width) return {};
    // The pixbuf wraps img's bytes without copying and without a destroy function, with rows
    // packed at width*4 bytes; it is released before returning, while img still lives.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(img.width),
                                             int(img.height), int(img.width * 4), nullptr, nullptr);
    gchar* buf = nullptr;
    gsize len = 0;
    std::string out;
    // On failure out stays empty and buf stays null, so the g_free below is harmless either way.
    if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)) out.assign(buf, len);
    g_free(buf);
    g_object_unref(pb);
    return out;
}

// Introspection data for the exported item: its properties are answered by get_property, its
// methods by method_call and its signals are emitted through signal(). Every property is
// read-only, which is why the vtable has no setter.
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

GDBusInterfaceInfo* item_interface() {
    // Parsed once, on first use, and kept for the life of the process; item_xml declares exactly
    // one interface, hence index 0.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    return node->interfaces[0];
}

// A fresh floating empty a(iiay) on each call, since whoever receives a floating variant consumes
// it.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A D-Bus activation carries no press or release, so it is reported as Down then Up of one button,
// like the pair the XEmbed path delivers from real button events.
void click(const StatusNotifierItem::Handlers& h, MouseButton b) {
    if (!h.on_icon) return;
    h.on_icon({TrayIconEventKind::Click, b, MouseButtonState::Down});
    h.on_icon({TrayIconEventKind::Click, b, MouseButtonState::Up});
}

}  // namespace

// Maps the framework's key names to GDK keysym names; a one-character name not in the table is
// lowercased ("Q" gives "q"), and any longer one passes through unchanged, which suits function
// keys since "F5" is already GDK's name.
std::string gdk_key_name(const std::string& key) {
    static const std::map<std::string, std::string> names = {
        {"Enter", "Return"},     {"Escape", "Escape"},     {"Tab", "Tab"},       {"Space", "space"},
        {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Insert", "Insert"}, {"Home", "Home"},
        {"End", "End"},          {"PageUp", "Page_Up"},    {"PageDown", "Page_Down"}, {"Up", "Up"},
        {"Down", "Down"},        {"Left", "Left"},         {"Right", "Right"},   {"Plus", "plus"},
        {"Minus", "minus"},
    };
    if (auto it = names.find(key); it != names.end()) return it->second;
    if (key.size() == 1) return std::string(1, base::ascii_lower(key[0]));
    return key;  // F1 to F24
}

// ---- DbusMenu ----

DbusMenu::DbusMenu(std::string object_path, const std::vector<MenuItemSpec>& items,
                   std::function<void(const std::string&)> on_click)
    : path_(std::move(object_path)), on_click_(std::move(on_click)) {
    // The root takes id 0; add_items numbers the entries from next_id_ upwards.
    server_ = dbusmenu_server_new(path_.c_str());
    root_ = dbusmenu_menuitem_new_with_id(0);
    add_items(root_, items);
    dbusmenu_server_set_root(server_, root_);
}

DbusMenu::~DbusMenu() {
    // The click handlers carry this as their data, so they are cut before the object goes away.
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(server_);
    g_object_unref(root_);
}

void DbusMenu::add_items(DbusmenuMenuitem* parent, const std::vector<MenuItemSpec>& items) {
    // Looks up the "korvo-id" string that add_items attached to the activated item and passes it
    // to on_click_; an item without that data reports nothing.
    struct Click {
        static void cb(DbusmenuMenuitem* mi, guint, gpointer self) {
            auto* menu = static_cast<DbusMenu*>(self);
            auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(mi), "korvo-id"));
            if (id && menu->on_click_) menu->on_click_(*id);
        }
    };
    for (const auto& it : items) {
        // next_id_ only ever grows, also across set_items rebuilds, so a number once given to an
        // item is not handed to a different one.
        DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(next_id_++);
        // A separator gets only its type: no label, no handler and no entry in items_.
        if (it.separator) {
            dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(it.text).c_str());
            dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, it.enabled);
            // Checkable entries get a check toggle whose state starts from it.checked.
            if (it.checkable) {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
                dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                   it.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                              : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
            }
            // An icon that fails to encode is left out rather than sent as empty data.
            if (it.icon) {
                std::string png = png_bytes(*it.icon);
                if (!png.empty())
                    dbusmenu_menuitem_property_set_byte_array(mi, DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                                              reinterpret_cast<const guchar*>(png.data()), png.size());
            }
            // The shortcut property is an array of key combinations, each an array of strings with
            // modifiers first and the key last; exactly one combination is sent, e.g. ctrl and
            // shift with key "S" give one inner array of the control and shift names followed by
            // "s".
            if (auto a = parse_accelerator(it.accelerator)) {
                GVariantBuilder keys;
                g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
                if (a->ctrl) g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_CONTROL);
                if (a->shift) g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_SHIFT);
                if (a->alt) g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_ALT);
                if (a->super) g_variant_builder_add(&keys, "s", DBUSMENU_MENUITEM_SHORTCUT_SUPER);
                g_variant_builder_add(&keys, "s", gdk_key_name(a->key).c_str());
                GVariant* one = g_variant_builder_end(&keys);
                dbusmenu_menuitem_property_set_variant(mi, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                       g_variant_new_array(G_VARIANT_TYPE("as"), &one, 1));
            }
            // An entry flagged submenu, or with children, recurses with the same counter and gets
            // no click handler, so only leaves report clicks.
            if (it.submenu || !it.children.empty()) {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                               DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
                add_items(mi, it.children);
            } else {
                // Each id string is held behind its own unique_ptr so its address stays fixed
                // while ids_ grows; the item's data points at it without owning it.
                ids_.push_back(std::make_unique<std::string>(it.id));
                g_object_set_data(G_OBJECT(mi), "korvo-id", ids_.back().get());
                g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(Click::cb), this);
            }
            // A later entry with the same id replaces an earlier one here, so set_item_text
            // reaches only the last of them.
            if (!it.id.empty()) items_[it.id] = mi;
        }
        dbusmenu_menuitem_child_append(parent, mi);
        g_object_unref(mi);  // the parent holds it
    }
}

void DbusMenu::set_items(const std::vector<MenuItemSpec>& items) {
    // The old items lose their link to this before the new tree is built.
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    items_.clear();
    auto old_ids = std::move(ids_);  // kept until the old tree is gone: its items point at them
    ids_.clear();
    // The new root is attached to the server before the old one is released, so the server always
    // has a root.
    DbusmenuMenuitem* old = root_;
    root_ = dbusmenu_menuitem_new_with_id(0);
    add_items(root_, items);
    dbusmenu_server_set_root(server_, root_);
    g_object_unref(old);
}

bool DbusMenu::set_item_text(const std::string& id, const std::string& text) {
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    // Escaped the same way as at build time; the item's other properties are left as they are.
    dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(text).c_str());
    return true;
}

// ---- StatusNotifierItem ----

struct StatusNotifierItem::Impl {
    // Every method, known or not, gets an empty success reply; Scroll and any other name produce
    // no event.
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant*, GDBusMethodInvocation* inv, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        g_dbus_method_invocation_return_value(inv, nullptr);
        // Answered first: a handler may run a nested loop (a dialog).
        std::string m = method;
        if (m == "Activate") click(item->handlers_, MouseButton::Left);
        else if (m == "SecondaryActivate") click(item->handlers_, MouseButton::Middle);
        else if (m == "ContextMenu") click(item->handlers_, MouseButton::Right);
    }

    // Every read is answered from the item's current fields, which is why the setters only store a
    // value and emit a signal; e.g. after set_active(false) a read of Status gives "Passive". The
    // returned variants are floating and GDBus takes them.
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        std::string p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(item->id_.c_str());
        if (p == "Title") return g_variant_new_string(item->title_.c_str());
        if (p == "Status") return g_variant_new_string(item->active_ ? "Active" : "Passive");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(item->menu_path_.c_str());
        if (p == "IconPixmap") return item->pixmaps();
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
        // The tooltip text fills the third field; the first field, the pixmaps and the last text
        // are empty.
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), item->tooltip_.c_str(), "");
        return g_variant_new_string("");  // the icon names and the movie: none
    }
};

// The constructor takes its own reference on the bus, dropped in the destructor or before the
// throw below.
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
    // An initially hidden tray thus reports "Passive" from the start.
    active_ = spec.visible;
    // An owned icon takes precedence over spec.icon; take_icon copies whichever one is chosen into
    // argb_.
    if (spec.owned_icon)
        take_icon({spec.owned_icon->rgba.data(), spec.owned_icon->rgba.size(), spec.owned_icon->width,
                   spec.owned_icon->height});
    else
        take_icon(spec.icon);
    // One static vtable serves all items; this is passed as user data so each callback finds its
    // own item.
    static const GDBusInterfaceVTable vtable = {Impl::method_call, Impl::get_property, nullptr, {}};
    GError* err = nullptr;
    object_id_ = g_dbus_connection_register_object(bus_, path_.c_str(), item_interface(), &vtable, this, nullptr, &err);
    // A constructor that throws does not run the destructor, so the bus reference is dropped here.
    if (!object_id_) {
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        g_object_unref(bus_);
        throw std::runtime_error("cannot export the tray icon on the session bus: " + msg);
    }
    // GDBus calls one of the two handlers as soon as the name's owner is known, then again at each
    // change, so a restarted watcher triggers a fresh registration.
    watch_id_ = g_bus_watch_name_on_connection(
        bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<StatusNotifierItem*>(self)->watcher_appeared();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierItem*>(self)->watcher_vanished(); },
        this, nullptr);
}

// Setting alive_ false first makes a RegisterStatusNotifierItem reply still in flight, whose
// context holds only a weak pointer, ignore the item being destroyed.
StatusNotifierItem::~StatusNotifierItem() {
    *alive_ = false;
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    g_object_unref(bus_);
}

// Converts RGBA pixels to A,R,G,B byte order, e.g. RGBA bytes 10,20,30,255 become 255,10,20,30. A
// null or too-short buffer leaves argb_ empty and the size zero, so pixmaps() sends an empty
// array.
void StatusNotifierItem::take_icon(const Image& icon) {
    argb_.clear();
    icon_w_ = icon_h_ = 0;
    if (!icon.rgba || icon.size < std::size_t(icon.width) * icon.height * 4) return;
    icon_w_ = int(icon.width);
    icon_h_ = int(icon.height);
    argb_.reserve(std::size_t(icon_w_) * icon_h_ * 4);
    for (std::size_t i = 0; i < std::size_t(icon_w_) * icon_h_; ++i) {
        const std::uint8_t* px = icon.rgba + i * 4;
        argb_.insert(argb_.end(), {px[3], px[0], px[1], px[2]});
    }
}

void StatusNotifierItem::signal(const char* name, GVariant* args) {
    // A null destination broadcasts the signal; args is null for the New* signals, which carry no
    // arguments.
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), "org.kde.StatusNotifierItem", name, args, nullptr);
}

void StatusNotifierItem::set_icon(const Image& icon) {
    take_icon(icon);
    // The pixels are stored before the signal, so a host that reacts to NewIcon reads the new
    // pixmap.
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
    // Unlike the other New* signals, NewStatus also carries the new value.
    signal("NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
}

GVariant* StatusNotifierItem::pixmaps() const {
    // One entry of width, height and argb_; g_variant_new_fixed_array copies the bytes, so the
    // variant stays valid after a later set_icon.
    if (argb_.empty()) return empty_pixmaps();
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", icon_w_, icon_h_, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// Ctx is heap-allocated for the async call and owned by a unique_ptr in the callback, so it is
// freed on every path.
void StatusNotifierItem::watcher_appeared() {
    struct Ctx {
        std::weak_ptr<bool> alive;
        StatusNotifierItem* item;
    };
    g_dbus_connection_call(
        bus_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(p));
            GError* err = nullptr;
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
            if (r) g_variant_unref(r);
            // An expired pointer (item destroyed) and a false flag (item being destroyed) both
            // mean ctx->item must not be touched.
            auto alive = ctx->alive.lock();
            if (!alive || !*alive) {
                if (err) g_error_free(err);
                return;
            }
            // On refusal registered_ keeps its value and the owner hears false, so GtkTray keeps
            // or brings back the XEmbed icon.
            if (err) {
                log().warn("the tray host refused the tray icon: {}", err->message);
                g_error_free(err);
                if (ctx->item->handlers_.on_registered) ctx->item->handlers_.on_registered(false);
                return;
            }
            ctx->item->registered_ = true;
            if (ctx->item->handlers_.on_registered) ctx->item->handlers_.on_registered(true);
        },
        new Ctx{alive_, this});
}

// The owner hears only about a real loss: a watcher vanishing before any registration stays
// silent.
void StatusNotifierItem::watcher_vanished() {
    bool was = registered_;
    registered_ = false;
    if (handlers_.on_registered && was) handlers_.on_registered(false);
}

// ---- GTK menus ----

void fill_gtk_menu(GtkWidget* shell, const std::vector<MenuItemSpec>& items, std::shared_ptr<MenuClick> on_click,
                   GtkAccelGroup* accel, std::map<std::string, GtkWidget*>* widgets) {
    // The separator test comes first, so an entry flagged both separator and checkable stays a
    // separator.
    for (const auto& it : items) {
        GtkWidget* w = it.separator  ? gtk_separator_menu_item_new()
                       : it.checkable ? gtk_check_menu_item_new_with_label(it.text.c_str())
                                      : gtk_menu_item_new_with_label(it.text.c_str());
        if (it.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
        // A submenu shares on_click, the accelerator group and the widgets map, so every id in the
        // tree lands in the same map.
        if (it.submenu || !it.children.empty()) {
            GtkWidget* sub = gtk_menu_new();
            if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
            fill_gtk_menu(sub, it.children, on_click, accel, widgets);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        } else if (!it.separator) {
            // Each leaf keeps its own copy of the id and its own reference to the shared on_click;
            // GObject frees both when the widget is destroyed, so on_click lives as long as any
            // entry does.
            g_object_set_data_full(G_OBJECT(w), "korvo-id", g_strdup(it.id.c_str()), g_free);
            g_object_set_data_full(G_OBJECT(w), "korvo-click", new std::shared_ptr<MenuClick>(on_click),
                                   [](gpointer p) { delete static_cast<std::shared_ptr<MenuClick>*>(p); });
            // The handler reads both values from the widget, so it needs no user-data pointer.
            g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                                 auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "korvo-id"));
                                 auto* click = static_cast<std::shared_ptr<MenuClick>*>(
                                     g_object_get_data(G_OBJECT(mi), "korvo-click"));
                                 if (id && click && **click) (**click)(id);
                             }),
                             nullptr);
            if (accel) {
                if (auto a = parse_accelerator(it.accelerator)) {
                    // gdk_keyval_from_name gives GDK_KEY_VoidSymbol for a name it does not know,
                    // and such accelerators are dropped silently.
                    guint key = gdk_keyval_from_name(gdk_key_name(a->key).c_str());
                    int mods = (a->ctrl ? GDK_CONTROL_MASK : 0) | (a->shift ? GDK_SHIFT_MASK : 0) |
                               (a->alt ? GDK_MOD1_MASK : 0) | (a->super ? GDK_SUPER_MASK : 0);
                    if (key != GDK_KEY_VoidSymbol)
                        gtk_widget_add_accelerator(w, "activate", accel, key, GdkModifierType(mods), GTK_ACCEL_VISIBLE);
                }
            }
        }
        // Sensitivity applies to every entry, submenus and separators included.
        gtk_widget_set_sensitive(w, it.enabled);
        // On a duplicate id the later widget replaces the earlier one.
        if (widgets && !it.id.empty() && !it.separator) (*widgets)[it.id] = w;
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
    }
}

// ---- the tray icon ----

namespace {

// A blocking call with a five-second timeout; any error or timeout counts as no owner.
bool name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class GtkTray final : public Tray, public std::enable_shared_from_this<GtkTray> {
public:
    explicit GtkTray(const TraySpec& spec) : spec_(spec), visible_(spec.visible) {}
    // The D-Bus objects go first; menu_ was ref-sunk in build, so it needs both the destroy and
    // the unref.
    ~GtkTray() override {
        sni_.reset();
        dbus_menu_.reset();
        if (status_icon_) g_object_unref(status_icon_);
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
    }

    // The GTK menu is always built so the XEmbed path has a popup. number gives each tray its own
    // object paths: the first uses /StatusNotifierItem and /MenuBar, the second
    // /StatusNotifierItem/2 and /MenuBar/2.
    void build(int number) {
        menu_ = build_menu(spec_.menu);
        g_object_ref_sink(menu_);
        GError* err = nullptr;
        // Without a session bus only the XEmbed icon can exist, so neither D-Bus object is made.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) {
            log().info("no session bus ({}): the tray icon is an XEmbed one", err ? err->message : "unknown");
            if (err) g_error_free(err);
            update_status_icon();
            return;
        }
        std::string suffix = number == 1 ? "" : "/" + std::to_string(number);
        // weak_from_this is empty until a shared_ptr owns the object, which is why make_tray calls
        // build only after make_shared rather than doing this in the constructor.
        std::weak_ptr<GtkTray> weak = weak_from_this();
        dbus_menu_ = std::make_unique<DbusMenu>("/MenuBar" + suffix, spec_.menu, [weak](const std::string& id) {
            if (auto self = weak.lock(); self && self->spec_.on_menu) self->spec_.on_menu(id);
        });
        StatusNotifierItem::Handlers h;
        h.on_icon = [weak](const TrayIconEvent& e) {
            if (auto self = weak.lock(); self && self->spec_.on_icon) self->spec_.on_icon(e);
        };
        // While a tray host holds the item, the XEmbed icon would be a second one.
        h.on_registered = [weak](bool registered) {
            if (auto self = weak.lock()) {
                self->registered_ = registered;
                self->update_status_icon();
            }
        };
        sni_ = std::make_unique<StatusNotifierItem>(bus, "/StatusNotifierItem" + suffix, spec_, "/MenuBar" + suffix,
                                                    std::move(h));
        // Where no watcher runs, an XEmbed tray may show the icon.
        registered_ = name_has_owner(bus, "org.kde.StatusNotifierWatcher");
        update_status_icon();
        // The StatusNotifierItem holds its own reference, so this one from g_bus_get_sync can go.
        g_object_unref(bus);
    }

    // The text in spec_.menu changes under the lock, so item_text sees it at once from any thread;
    // the widgets change later, on the main context. Only entries that is_plain_item accepts can
    // be changed.
    bool set_item_text(const std::string& id, const std::string& text) override {
        {
            std::lock_guard lk(m_);
            auto* item = find_menu_item(spec_.menu, id);
            if (!item || !is_plain_item(*item)) return false;
            item->text = text;
        }
        std::weak_ptr<GtkTray> weak = weak_from_this();
        // id and text are captured by value and the tray weakly, so an update that runs after the
        // tray is gone is dropped.
        invoke_main([weak, id, text] {
            auto self = weak.lock();
            if (!self) return;
            if (self->dbus_menu_) self->dbus_menu_->set_item_text(id, text);
            if (auto it = self->widgets_.find(id); it != self->widgets_.end())
                gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
        });
        return true;
    }

    std::optional<std::string> item_text(const std::string& id) const override {
        std::lock_guard lk(m_);
        auto* item = find_menu_item(spec_.menu, id);
        if (!item) return std::nullopt;
        return item->text;
    }

    void set_menu(std::vector<MenuItemSpec> menu) override {
        {
            std::lock_guard lk(m_);
            spec_.menu = std::move(menu);
        }
        // widgets_ is cleared because build_menu refills it from the new menu; the old GTK menu is
        // destroyed first.
        widgets_.clear();
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
        menu_ = build_menu(spec_.menu);
        g_object_ref_sink(menu_);
        if (dbus_menu_) dbus_menu_->set_items(spec_.menu);
    }

    // spec_.icon is cleared so icon_view returns the new owned icon; without usable pixels the
    // XEmbed icon falls back to a themed icon name.
    void set_icon(std::shared_ptr<const OwnedImage> icon) override {
        spec_.owned_icon = std::move(icon);
        spec_.icon = {};
        if (sni_) sni_->set_icon(icon_view());
        if (status_icon_) {
            if (GdkPixbuf* pb = icon_pixbuf()) {
                gtk_status_icon_set_from_pixbuf(status_icon_, pb);
                g_object_unref(pb);
            } else {
                gtk_status_icon_set_from_icon_name(status_icon_, "application-x-executable");
            }
        }
    }

    void set_tooltip(const std::string& tooltip) override {
        spec_.tooltip = tooltip;
        if (sni_) sni_->set_tooltip(tooltip);
        // An empty tooltip is passed as null, which removes the tooltip.
        if (status_icon_) gtk_status_icon_set_tooltip_text(status_icon_, tooltip.empty() ? nullptr : tooltip.c_str());
    }

    void set_title(const std::string& title) override {
        spec_.title = title;
        if (sni_) sni_->set_title(title);
        if (status_icon_) gtk_status_icon_set_title(status_icon_, title.c_str());
    }

    // Takes effect at the next release of button 1 in on_button.
    void set_menu_on_left_click(bool on) override { spec_.menu_on_left_click = on; }

    // The StatusNotifierItem reports Active or Passive; update_status_icon shows or hides the
    // XEmbed icon.
    void set_visible(bool visible) override {
        visible_ = visible;
        if (sni_) sni_->set_active(visible);
        update_status_icon();
    }

private:
    // Each build gets a new MenuClick, kept alive by the entries; it captures the tray weakly, so
    // a menu outliving the tray reports nothing.
    GtkWidget* build_menu(const std::vector<MenuItemSpec>& items) {
        GtkWidget* menu = gtk_menu_new();
        std::weak_ptr<GtkTray> weak = weak_from_this();
        fill_gtk_menu(menu, items, std::make_shared<MenuClick>([weak](const std::string& id) {
                          if (auto self = weak.lock(); self && self->spec_.on_menu) self->spec_.on_menu(id);
                      }),
                      nullptr, &widgets_);
        gtk_widget_show_all(menu);
        return menu;
    }

    // Returns a view into spec_, valid only while spec_ keeps the owned icon.
    Image icon_view() const {
        if (spec_.owned_icon)
            return {spec_.owned_icon->rgba.data(), spec_.owned_icon->rgba.size(), spec_.owned_icon->width,
                    spec_.owned_icon->height};
        return spec_.icon;
    }

    // A pixbuf with its own copy of the icon's pixels; null without an icon.
    GdkPixbuf* icon_pixbuf() const {
        Image icon = icon_view();
        // The same size check as png_bytes: null pixels, too few bytes or zero width mean no
        // pixbuf.
        if (!icon.rgba || icon.size < std::size_t(icon.width) * icon.height * 4 || !icon.width) return nullptr;
        GdkPixbuf* view = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                   int(icon.height), int(icon.width * 4), nullptr, nullptr);
        // Copied because view shares bytes that a later set_icon may free.
        GdkPixbuf* copy = gdk_pixbuf_copy(view);
        g_object_unref(view);
        return copy;
    }

    // The XEmbed icon is shown while the tray icon is to be seen and no tray
    // host holds the StatusNotifierItem. It is made the first time it is
    // wanted; where no XEmbed tray runs either, it simply stays unembedded.
    void update_status_icon() {
        // E.g. visible_ true and registered_ false shows the icon; when it is not wanted and not
        // yet made, nothing is created.
        bool show = visible_ && !registered_;
        if (!show && !status_icon_) return;
        if (!status_icon_) {
            if (GdkPixbuf* pb = icon_pixbuf()) {
                status_icon_ = gtk_status_icon_new_from_pixbuf(pb);
                g_object_unref(pb);
            } else {
                status_icon_ = gtk_status_icon_new_from_icon_name("application-x-executable");
            }
            if (!spec_.tooltip.empty()) gtk_status_icon_set_tooltip_text(status_icon_, spec_.tooltip.c_str());
            if (!spec_.title.empty()) gtk_status_icon_set_title(status_icon_, spec_.title.c_str());
            // this is the handlers' data; the icon is released in the destructor.
            g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(on_button), this);
            g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(on_button), this);
            g_signal_connect(status_icon_, "popup-menu",
                             G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                                 static_cast<GtkTray*>(self)->popup(icon, button, time);
                             }),
                             this);
        }
        gtk_status_icon_set_visible(status_icon_, show);
    }

    // A double press is reported as a DoubleClick Down and a triple press is dropped; any button
    // other than 1 and 2 counts as Right. FALSE lets GTK go on handling the event.
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* ev, gpointer self) {
        auto* tray = static_cast<GtkTray*>(self);
        TrayIconEvent e;
        e.kind = ev->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::DoubleClick : TrayIconEventKind::Click;
        e.button = ev->button == 1 ? MouseButton::Left : ev->button == 2 ? MouseButton::Middle : MouseButton::Right;
        e.state = ev->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down;
        if (ev->type == GDK_3BUTTON_PRESS) return FALSE;
        if (tray->spec_.on_icon) tray->spec_.on_icon(e);
        // A left click opens the menu only on release, and only when menu_on_left_click is set.
        if (ev->type == GDK_BUTTON_RELEASE && ev->button == 1 && tray->spec_.menu_on_left_click)
            tray->popup(icon, ev->button, ev->time);
        return FALSE;
    }

    void popup(GtkStatusIcon* icon, guint button, guint time) {
        // gtk_status_icon_position_menu places the menu next to the icon passed as its data.
        gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    }

    TraySpec spec_;
    bool visible_ = true, registered_ = false;
    mutable std::mutex m_;  // guards spec_.menu
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*> widgets_;
    std::unique_ptr<DbusMenu> dbus_menu_;
    std::unique_ptr<StatusNotifierItem> sni_;
    GtkStatusIcon* status_icon_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::shared_ptr<Tray> make_tray(const TraySpec& spec) {
    // Counts trays made in this process, so each build gets a distinct number and thus distinct
    // object paths.
    static int count = 0;
    auto tray = std::make_shared<GtkTray>(spec);
    tray->build(++count);
    return tray;
}

}  // namespace korvo::fw::gtk

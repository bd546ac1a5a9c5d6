/*
 * Builds a libdbusmenu item tree from a list of MenuItemSpec and exports it through a dbusmenu
 * server at the given object path. Each clickable leaf carries its spec id as object data, and a
 * click on it is forwarded to the on_click callback with that id. set_items swaps in a whole new
 * tree. It disconnects the old handlers first and reuses the PNG encodings of icons that both
 * trees show, passing them through previous_icons_ while the new tree is built. set_item_text
 * relabels an item in place by finding its id in items_.
 */
#include "framework/gtk/dbus_menu.hpp"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include "framework/gtk/c_entry.hpp"
#include "framework/gtk/gtk_menus.hpp"

namespace korvo::fw::gtk {

namespace {

// dbusmenu labels take "_" as the mnemonic mark; ours are plain texts.
std::string dbusmenu_label(const std::string& text) {
    std::string out;
    // Each '_' is doubled so dbusmenu shows it as a literal character rather than a mnemonic mark;
    // for example "a_b" becomes "a__b".
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// PNG bytes of an icon, as dbusmenu carries icons.
std::string png_bytes(const OwnedImage& img) {
    // A buffer shorter than width*height*4 bytes, or a zero width, yields an empty string, and the
    // caller then sets no icon.
    if (img.rgba.size() < std::size_t(img.width) * img.height * 4 || !img.width) return {};
    // The pixbuf wraps img's bytes without copying them and has no destroy function, so it must be
    // released before img can go, which happens below.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(img.width),
                                             int(img.height), int(img.width * 4), nullptr, nullptr);
    gchar* buf = nullptr;
    gsize len = 0;
    std::string out;
    // When saving fails, out stays empty and buf stays null.
    if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)) out.assign(buf, len);
    g_free(buf);
    g_object_unref(pb);
    return out;
}

}  // namespace

DbusMenu::DbusMenu(std::string object_path, const std::vector<MenuItemSpec>& items,
                   std::function<void(const std::string&)> on_click)
    : path_(std::move(object_path)), on_click_(std::move(on_click)) {
    server_ = dbusmenu_server_new(path_.c_str());
    // The root takes id 0, and add_items numbers the items from next_id_, which starts at 1.
    root_ = dbusmenu_menuitem_new_with_id(0);
    add_items(root_, items);
    dbusmenu_server_set_root(server_, root_);
}

DbusMenu::~DbusMenu() {
    // Drops every handler whose data is this menu, so a later activation cannot reach a destroyed
    // object.
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(server_);
    g_object_unref(root_);
}

void DbusMenu::add_items(DbusmenuMenuitem* parent, const std::vector<MenuItemSpec>& items) {
    struct Click {
        // Runs from a GLib signal, so everything goes through guarded. The id comes from the
        // "korvo-id" data set on leaf items.
        static void cb(DbusmenuMenuitem* mi, guint, gpointer self) {
            guarded("a menu entry's click", [&] {
                auto* menu = static_cast<DbusMenu*>(self);
                auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(mi), "korvo-id"));
                if (id && menu->on_click_) menu->on_click_(*id);
            });
        }
    };
    for (const auto& it : items) {
        // next_id_ is never reset, so ids keep counting across set_items and no id is given twice
        // during a menu's life.
        DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(next_id_++);
        if (it.separator) {
            dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(it.text).c_str());
            dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, it.enabled);
            if (it.checkable) {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
                dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                   it.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                              : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
            }
            if (it.icon) {
                const std::string& png = encoded(it.icon);
                if (!png.empty())
                    dbusmenu_menuitem_property_set_byte_array(mi, DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                                              reinterpret_cast<const guchar*>(png.data()), png.size());
            }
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
            // An item marked as a submenu, or one with children, gets no click handler and no ids_
            // entry; only its children are built.
            if (it.submenu || !it.children.empty()) {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                               DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
                add_items(mi, it.children);
            } else {
                // The id string is owned through a unique_ptr, so its address stays valid when
                // ids_ grows.
                ids_.push_back(std::make_unique<std::string>(it.id));
                g_object_set_data(G_OBJECT(mi), "korvo-id", ids_.back().get());
                g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(Click::cb), this);
            }
            // Items with an empty id cannot be reached by set_item_text. With a duplicate id, the
            // item built later is the one kept.
            if (!it.id.empty()) items_[it.id] = mi;
        }
        dbusmenu_menuitem_child_append(parent, mi);
        g_object_unref(mi);  // the parent holds it
    }
}

void DbusMenu::set_items(const std::vector<MenuItemSpec>& items) {
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    items_.clear();
    auto old_ids = std::move(ids_);  // kept until the old tree is gone: its items point at them
    ids_.clear();
    // The new tree takes the encoded icons it still shows; the others go.
    std::map<const OwnedImage*, EncodedIcon> before;
    // icons_ starts empty for the new tree. encoded() moves back each entry the new tree still
    // uses, and the rest are destroyed with `before` when this returns.
    before.swap(icons_);
    previous_icons_ = &before;
    DbusmenuMenuitem* old = root_;
    root_ = dbusmenu_menuitem_new_with_id(0);
    add_items(root_, items);
    previous_icons_ = nullptr;
    // The server gets the new root before the old tree is released.
    dbusmenu_server_set_root(server_, root_);
    g_object_unref(old);
}

const std::string& DbusMenu::encoded(const std::shared_ptr<const OwnedImage>& icon) {
    // An image never changes once made (a page's change is a new image), so
    // it is known by its address while it lives.
    auto same = [&](const EncodedIcon& e) { return e.image.lock() == icon; };
    // An entry matches only if its weak_ptr still locks to this same image. If a dead image's
    // address is reused by a new image, the check fails and the new image is encoded afresh.
    if (auto it = icons_.find(icon.get()); it != icons_.end() && same(it->second)) return it->second.png;
    EncodedIcon& slot = icons_[icon.get()];
    if (previous_icons_)
        if (auto it = previous_icons_->find(icon.get()); it != previous_icons_->end() && same(it->second)) {
            slot = std::move(it->second);
            return slot.png;
        }
    // A failed encoding is stored as an empty string too, so the same image is not encoded again.
    slot = {icon, png_bytes(*icon)};
    return slot.png;
}

bool DbusMenu::set_item_text(const std::string& id, const std::string& text) {
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(text).c_str());
    return true;
}

}  // namespace korvo::fw::gtk

/*
 * Implements Tray for GTK from one TraySpec through two presentations: a StatusNotifierItem with a
 * DbusMenu on the session bus, and an XEmbedIcon fallback that pops up the GTK menu built here.
 * make_tray numbers each tray so that its bus paths differ, then calls build, which needs
 * weak_from_this and so can only run once the shared_ptr exists. Callbacks hold weak pointers and
 * do nothing after the tray is gone. The mutex guards only spec_.menu; set_item_text changes the
 * spec under it and posts the widget and dbusmenu updates through invoke_main.
 */
#include "framework/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>

#include <mutex>

#include "framework/gtk/dbus_menu.hpp"
#include "framework/gtk/status_notifier_item.hpp"
#include "framework/gtk/xembed_icon.hpp"
#include "framework/log.hpp"

namespace korvo::fw::gtk {

namespace {

// The tray icon: a StatusNotifierItem with its dbusmenu while a tray host
// holds it, else the XEmbed icon, both with the same GTK menu behind them.
class GtkTray final : public Tray, public std::enable_shared_from_this<GtkTray> {
public:
    // The XEmbed handlers capture raw this and read on_icon, menu_on_left_click and menu_ at call
    // time, so later setters and set_menu take effect without rebuilding the icon.
    explicit GtkTray(const TraySpec& spec)
        : spec_(spec),
          visible_(spec.visible),
          status_icon_(std::make_unique<XEmbedIcon>(XEmbedIcon::Handlers{
              [this](const TrayIconEvent& e) {
                  if (spec_.on_icon) spec_.on_icon(e);
              },
              [this] { return spec_.menu_on_left_click; },
              [this] { return menu_; }})) {}
    // Bus objects and the icon go first, then the menu. Destroy followed by unref drops the
    // reference taken by ref_sink.
    ~GtkTray() override {
        sni_.reset();
        dbus_menu_.reset();
        status_icon_.reset();
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
    }

    void build(int number) {
        menu_ = build_menu(spec_.menu);
        // gtk_menu_new returns a floating reference; sinking it makes the tray the owner until
        // set_menu or the destructor releases it.
        g_object_ref_sink(menu_);
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        // With no bus there is no watcher to wait for: watcher_known_ set and registered_ still
        // false lets the XEmbed icon show when visible.
        if (!bus) {
            log().info("no session bus ({}): the tray icon is an XEmbed one", err ? err->message : "unknown");
            if (err) g_error_free(err);
            watcher_known_ = true;
            update_status_icon();
            return;
        }
        // Tray 1 uses the plain paths; tray 3 gets "/StatusNotifierItem/3" and "/MenuBar/3".
        std::string suffix = number == 1 ? "" : "/" + std::to_string(number);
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
                self->watcher_known_ = true;
                self->update_status_icon();
            }
        };
        // Where no watcher runs, an XEmbed tray may show the icon; until the
        // bus has said (without the event loop waiting for it), neither is shown.
        h.on_watcher = [weak](bool present) {
            if (auto self = weak.lock()) {
                self->registered_ = present;
                self->watcher_known_ = true;
                self->update_status_icon();
            }
        };
        // The item advertises the DbusMenu's path as its menu. Its constructor can throw, and the
        // exception then leaves build and make_tray.
        sni_ = std::make_unique<StatusNotifierItem>(bus, "/StatusNotifierItem" + suffix, spec_, "/MenuBar" + suffix,
                                                    std::move(h));
        // The item takes its own reference to the bus, so the one from g_bus_get_sync is dropped
        // here.
        g_object_unref(bus);
    }

    // Only entries that is_plain_item accepts can be renamed. The result reflects the spec change;
    // the widgets change later on the main thread.
    bool set_item_text(const std::string& id, const std::string& text) override {
        {
            std::lock_guard lk(m_);
            auto* item = find_menu_item(spec_.menu, id);
            if (!item || !is_plain_item(*item)) return false;
            item->text = text;
        }
        std::weak_ptr<GtkTray> weak = weak_from_this();
        // id and text are captured by value and the tray weakly, because the task may run after
        // this call returns.
        invoke_main([weak, id, text] {
            auto self = weak.lock();
            if (!self) return;
            if (self->dbus_menu_) self->dbus_menu_->set_item_text(id, text);
            if (auto it = self->widgets_.find(id); it != self->widgets_.end())
                gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
        });
        return true;
    }

    // The text is copied out under the lock; an unknown id gives empty.
    std::optional<std::string> item_text(const std::string& id) const override {
        std::lock_guard lk(m_);
        auto* item = find_menu_item(spec_.menu, id);
        if (!item) return std::nullopt;
        return item->text;
    }

    // The whole GTK menu is rebuilt. widgets_ is cleared first so it holds only the new entries
    // and no pointers to destroyed ones.
    void set_menu(std::vector<MenuItemSpec> menu) override {
        {
            std::lock_guard lk(m_);
            spec_.menu = std::move(menu);
        }
        widgets_.clear();
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
        menu_ = build_menu(spec_.menu);
        g_object_ref_sink(menu_);
        if (dbus_menu_) dbus_menu_->set_items(spec_.menu);
    }

    // The owned image replaces the borrowed one. icon_view then points into owned_icon's pixels,
    // which the shared_ptr keeps alive.
    void set_icon(std::shared_ptr<const OwnedImage> icon) override {
        spec_.owned_icon = std::move(icon);
        spec_.icon = {};
        if (sni_) sni_->set_icon(icon_view());
        status_icon_->set_icon(icon_view());
    }

    void set_tooltip(const std::string& tooltip) override {
        spec_.tooltip = tooltip;
        if (sni_) sni_->set_tooltip(tooltip);
        status_icon_->set_tooltip(tooltip);
    }

    void set_title(const std::string& title) override {
        spec_.title = title;
        if (sni_) sni_->set_title(title);
        status_icon_->set_title(title);
    }

    // Read on the next left click through the XEmbed handler.
    void set_menu_on_left_click(bool on) override { spec_.menu_on_left_click = on; }

    void set_visible(bool visible) override {
        visible_ = visible;
        // The item's status switches between Active and Passive, and the XEmbed icon is
        // reconsidered below.
        if (sni_) sni_->set_active(visible);
        update_status_icon();
    }

private:
    GtkWidget* build_menu(const std::vector<MenuItemSpec>& items) {
        GtkWidget* menu = gtk_menu_new();
        std::weak_ptr<GtkTray> weak = weak_from_this();
        // With a null accel group, the tray menu has no shortcuts.
        fill_gtk_menu(menu, items, std::make_shared<MenuClick>([weak](const std::string& id) {
                          if (auto self = weak.lock(); self && self->spec_.on_menu) self->spec_.on_menu(id);
                      }),
                      nullptr, &widgets_);
        // Shows every entry so the popped-up menu is not empty.
        gtk_widget_show_all(menu);
        return menu;
    }

    // Image is a view without ownership, and the owned icon wins over spec_.icon.
    Image icon_view() const {
        if (spec_.owned_icon)
            return {spec_.owned_icon->rgba.data(), spec_.owned_icon->rgba.size(), spec_.owned_icon->width,
                    spec_.owned_icon->height};
        return spec_.icon;
    }

    // The XEmbed icon is shown while the tray icon is to be seen and no tray
    // host holds the StatusNotifierItem.
    void update_status_icon() {
        // Visible, watcher known and not registered shows it. Before the bus answers,
        // watcher_known_ is false and the icon stays hidden.
        status_icon_->set_shown(visible_ && watcher_known_ && !registered_, icon_view(), spec_.tooltip, spec_.title);
    }

    TraySpec spec_;
    bool visible_ = true, registered_ = false;
    bool watcher_known_ = false;  // whether the bus has said if a watcher is there
    mutable std::mutex m_;  // guards spec_.menu
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*> widgets_;
    std::unique_ptr<DbusMenu> dbus_menu_;
    std::unique_ptr<StatusNotifierItem> sni_;
    std::unique_ptr<XEmbedIcon> status_icon_;
};

}  // namespace

std::shared_ptr<Tray> make_tray(const TraySpec& spec) {
    // The count never goes down, so a tray made after another is destroyed still gets a new number
    // and new paths.
    static int count = 0;
    auto tray = std::make_shared<GtkTray>(spec);
    tray->build(++count);
    return tray;
}

}  // namespace korvo::fw::gtk

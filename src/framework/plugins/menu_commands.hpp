#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/plugin.hpp"
#include "framework/resources.hpp"
#include "framework/window.hpp"

namespace korvo::fw {

class PageMenus;

// One entry of a page's menus, or a whole menu, held by resource id. An
// entry may sit in several menus at once; closing its id leaves it where it
// is shown (the id just stops working). Closing a menu's id closes the ids of
// the entries described in place in its `items` too.
struct MenuNode final : Resource {
    enum class Kind { Menu, Submenu, Item, Check, Icon, Separator, Maximize, Hide, CloseWindow };
    Kind kind = Kind::Item;
    std::uint64_t rid = 0;
    std::string owner;  // the window whose page made it
    std::string id;     // the page's name for it; its rid in text when the page gives none
    std::string text;
    bool enabled = true, checked = false;
    std::string accelerator;  // canonical text, or empty
    std::shared_ptr<const OwnedImage> icon;
    std::vector<std::shared_ptr<MenuNode>> children;  // Menu and Submenu
    std::weak_ptr<PageMenus> menus;

    bool container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
    // Keeps the ids of entries made for this one (described in its `items`),
    // to be closed with it. Any thread.
    void made_for_it(const std::vector<std::uint64_t>& rids);
    void close() override;

private:
    std::mutex made_m_;
    std::vector<std::uint64_t> made_;
};

// A tray icon a page made, held by resource id. Closing the id takes the
// icon off the desktop.
struct PageTray final : Resource {
    std::uint64_t rid = 0;
    std::string owner, id;
    std::shared_ptr<Tray> tray;  // released on the main thread
    std::shared_ptr<MenuNode> menu;
    std::weak_ptr<PageMenus> menus;
    void close() override;
};

// What the menu and tray commands share: the entries by id for the clicks
// that come back, and where menus are shown (tray icons, menu bars), so that
// a change to a menu reaches every place that shows it. Main thread only,
// except where said.
class PageMenus : public std::enable_shared_from_this<PageMenus> {
public:
    explicit PageMenus(App& app) : app_(app) {}
    App& app() { return app_; }

    void add_node(const std::shared_ptr<MenuNode>& node);
    std::shared_ptr<MenuNode> node(std::uint64_t rid) const;
    // The entries of a menu as the window system takes them.
    std::vector<MenuItemSpec> render(const MenuNode& menu) const;
    // A click on a shown entry (its id is the entry's rid in text) in a menu
    // shown for the window `context`: a check item turns over, a predefined
    // item acts on the window, any other reaches the entry's page as the
    // "menu-event" event.
    void clicked(const std::string& entry, const std::string& context);
    // Shows every menu again after a change.
    void refresh();

    // The most entries one menu may show in all (an entry that sits in two
    // places counts twice) and how deeply its submenus may nest: an entry
    // may sit in several menus, so a few calls could otherwise make a menu
    // that no window system can show, or one nested deeper than a stack.
    static constexpr std::uint64_t max_shown_entries = 4096;
    static constexpr std::size_t max_depth = 32;
    // Throws when some menu goes past those bounds.
    void check_bounds() const;

    void add_tray(const std::shared_ptr<PageTray>& tray);
    void remove_tray(std::uint64_t rid);  // any thread
    std::shared_ptr<PageTray> tray_by_id(const std::string& owner, const std::string& id) const;
    // The menu bar of a window; none takes it away.
    void set_window_menu(const std::string& label, std::shared_ptr<MenuNode> menu);

private:
    void render_into(const MenuNode& node, std::vector<MenuItemSpec>& out) const;
    App& app_;
    mutable std::mutex m_;
    std::map<std::uint64_t, std::weak_ptr<MenuNode>> nodes_;
    std::map<std::uint64_t, std::shared_ptr<PageTray>> trays_;
    std::map<std::string, std::shared_ptr<MenuNode>> window_menus_;
};

// The icon an argument names (an image rid of the calling window, or PNG or
// ICO bytes in base64); none for null. Throws with the reason.
std::shared_ptr<const OwnedImage> page_icon(const InvokeCall& call, const json& value);

// Runs `run(call)` on the event loop: at once when the arguments give no icon
// as bytes, else after a task has decoded those icons (page_icon then takes
// them as decoded), so a large image does not hold every window. An
// exception `run` throws then rejects the call with its text.
void run_with_icons_decoded(const InvokeCall& call, std::function<void(const InvokeCall&)> run);

// The page commands over menus ("plugin:menu|…"); see docs/page-api.md.
class MenuPlugin : public Plugin {
public:
    std::string name() const override { return "menu"; }
    void init(App& app) override;
    bool invoke(const std::string& command, InvokeCall& call) override;
    std::shared_ptr<PageMenus> menus() const { return menus_; }

private:
    std::shared_ptr<PageMenus> menus_;
};

// The page commands over tray icons ("plugin:tray|…"); see docs/page-api.md.
class TrayPlugin : public Plugin {
public:
    std::string name() const override { return "tray"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
};

}  // namespace korvo::fw

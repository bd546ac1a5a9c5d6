// Menus and tray icons that pages make: the commands through the bridge and
// the gate, the tray and window menus they reach in the headless backend, and
// the clicks that come back to the page as events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "framework/acl_app.hpp"
#include "framework/plugins/menu_commands.hpp"
#include "support/eventually.hpp"

namespace korvo::acl_test {
namespace {

// Every window other than "main" calls from this origin.
const std::string correo_page = service + "/correo";

// Each test gets a running app under the built-in gate, with window "main" showing `page`. `g` is
// declared before `main` because `main`'s initializer calls `g.window`, and members are built in
// declaration order.
struct Pages {
    RunningApp g{gate()};
    std::shared_ptr<fw::headless::HeadlessWindow> main = g.window("main", page);

    // Expects success and returns the answer's value. The label picks both the window and its
    // origin.
    json ok(const std::string& cmd, const json& args = json::object(), const std::string& label = "main") {
        auto a = g.call(label, label == "main" ? page : correo_page, cmd, args);
        EXPECT_TRUE(a.ok) << cmd << " " << args << ": " << a.value;
        return a.value;
    }
    // Expects a refusal. Non-string errors are dumped so they can still be compared as text.
    std::string error(const std::string& cmd, const json& args, const std::string& label = "main") {
        auto a = g.call(label, label == "main" ? page : correo_page, cmd, args);
        EXPECT_FALSE(a.ok) << cmd << " " << args << " answered " << a.value;
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    // The page listens to `event` with handler 1. Tests do this before any click whose event they
    // check.
    void listen(const std::string& event, const std::string& label = "main") {
        ok("plugin:event|listen", {{"event", event}, {"handler", 1}}, label);
    }
    // The events of that name the window's page got, once `n` have come.
    std::vector<json> events(const std::shared_ptr<fw::headless::HeadlessWindow>& w, const std::string& name,
                             std::size_t n) {
        // Polls for up to ten seconds. Each round syncs the backend and rebuilds the list from
        // every event the window has, so the result is cumulative and in arrival order. It returns
        // whatever arrived, even when fewer than `n` came. With `n` = 0 it returns after the first
        // round, giving a snapshot.
        std::vector<json> out;
        test::eventually(
            [&] {
                g.backend->sync();
                out.clear();
                for (const auto& e : w->events())
                    if (e.event == name) out.push_back(e.payload);
                return out.size() >= n;
            },
            std::chrono::seconds(10));
        return out;
    }
    // The backend names a page's tray "page-" followed by the page's id. Returns null when no such
    // tray exists.
    std::shared_ptr<fw::headless::HeadlessTray> tray(const std::string& backend_id) {
        for (const auto& t : g.backend->trays())
            if (t->snapshot().id == backend_id) return t;
        return nullptr;
    }
    // Runs `f` on the backend's event loop, where the headless windows and trays take their
    // clicks, then syncs with the backend.
    void on_loop(std::function<void()> f) {
        g.backend->post(std::move(f));
        g.backend->sync();
    }
    // Sends the call with an explicit document id, so a test can call as a document the window no
    // longer shows. The future is ready once the answer comes.
    std::future<fw::headless::PageAnswer> direct(const std::string& cmd, const json& args, std::uint64_t document) {
        return direct_call(g, "main", document, cmd, args);
    }
    // Casts the "menu" plugin to MenuPlugin to reach its PageMenus model.
    std::shared_ptr<fw::PageMenus> menus() const {
        return dynamic_cast<fw::MenuPlugin*>(g.app->plugin("menu"))->menus();
    }
};

// A 2x2 PNG.
const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAE0lEQVR4nGP4z8DwHwyBNAg0AABJSQl4KKDbdwAAAABJRU5ErkJggg==";

// Separators show as "---", so a menu's layout compares as a list of strings.
std::vector<std::string> texts(const std::vector<fw::MenuItemSpec>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.separator ? "---" : i.text);
    return out;
}

TEST(PageTray, MadeShownClickedChangedAndRemoved) {
    Pages p;
    p.listen("menu-event");
    p.listen("tray-event");
    // The three entries are described in place inside the menu's `items`.
    json menu = p.ok("plugin:menu|new", {{"kind", "Menu"},
                                         {"items",
                                          {{{"kind", "MenuItem"}, {"id", "open"}, {"text", "Abrir"}},
                                           {{"kind", "Predefined"}, {"item", "Separator"}},
                                           {{"kind", "Check"}, {"id", "mute"}, {"text", "Silencio"}, {"checked", true}}}}});
    json made = p.ok("plugin:tray|new", {{"id", "inbox"},
                                         {"menu", menu["rid"]},
                                         {"tooltip", "3 sin leer"},
                                         {"title", "Bandeja"},
                                         {"menuOnLeftClick", false}});
    EXPECT_EQ(made["id"], "inbox");
    // The page's id "inbox" appears in the backend as "page-inbox".
    auto tray = p.tray("page-inbox");
    ASSERT_TRUE(tray);
    auto shown = tray->snapshot();
    EXPECT_EQ(texts(shown.menu), (std::vector<std::string>{"Abrir", "---", "Silencio"}));
    EXPECT_TRUE(shown.menu[2].checkable && shown.menu[2].checked);
    EXPECT_EQ(shown.tooltip, "3 sin leer");
    EXPECT_EQ(shown.title, "Bandeja");
    EXPECT_FALSE(shown.menu_on_left_click);
    // `get_by_id` answers with the tray's rid, or null for an id with no tray.
    EXPECT_EQ(p.ok("plugin:tray|get_by_id", {{"id", "inbox"}}), made["rid"]);
    EXPECT_EQ(p.ok("plugin:tray|get_by_id", {{"id", "other"}}), json());

    // Clicks on the menu and on the icon reach the page.
    std::string open_entry = shown.menu[0].id, mute_entry = shown.menu[2].id;
    p.on_loop([&] { tray->click(open_entry); });
    p.on_loop([&] { tray->click(mute_entry); });
    p.on_loop([&] { tray->icon_event({fw::TrayIconEventKind::Click, fw::MouseButton::Left, fw::MouseButtonState::Up}); });
    // The check item started checked, so the click turns it off. The mute event carries the
    // entry's rid and the new state, false.
    auto clicks = p.events(p.main, "menu-event", 2);
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0]["id"], "open");
    EXPECT_EQ(clicks[1], json({{"id", "mute"}, {"rid", std::stoull(mute_entry)}, {"checked", false}}));
    auto icon = p.events(p.main, "tray-event", 1);
    ASSERT_EQ(icon.size(), 1u);
    EXPECT_EQ(icon[0], json({{"id", "inbox"}, {"rid", made["rid"]}, {"type", "Click"}, {"button", "Left"},
                             {"buttonState", "Up"}}));
    // The check item turned over, in the model and on the tray.
    EXPECT_EQ(p.ok("plugin:menu|is_checked", {{"rid", std::stoull(mute_entry)}}), json(false));
    EXPECT_FALSE(tray->snapshot().menu[2].checked);

    // Changes reach the tray.
    json rid = made["rid"];
    p.ok("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "al día"}});
    // A null title is shown as an empty title.
    p.ok("plugin:tray|set_title", {{"rid", rid}, {"title", nullptr}});
    p.ok("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}});
    p.ok("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", true}});
    p.ok("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", std::filesystem::temp_directory_path().string()}});
    p.ok("plugin:menu|set_text", {{"rid", std::stoull(open_entry)}, {"text", "Abrir bandeja"}});
    // The tray shows the menu object itself, so appending to the menu after the tray was made
    // changes the tray.
    p.ok("plugin:menu|append", {{"rid", menu["rid"]}, {"items", {{{"kind", "MenuItem"}, {"text", "Salir"}}}}});
    shown = tray->snapshot();
    EXPECT_EQ(shown.tooltip, "al día");
    EXPECT_EQ(shown.title, "");
    EXPECT_FALSE(shown.visible);
    EXPECT_TRUE(shown.menu_on_left_click);
    EXPECT_EQ(texts(shown.menu), (std::vector<std::string>{"Abrir bandeja", "---", "Silencio", "Salir"}));
    // A null menu takes the menu off the tray.
    p.ok("plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}});
    EXPECT_TRUE(tray->snapshot().menu.empty());

    // Removing it takes the icon away and ends its id.
    tray.reset();
    p.ok("plugin:tray|remove_by_id", {{"id", "inbox"}});
    // The sync lets the removal reach the backend before it is checked.
    p.g.backend->sync();
    EXPECT_FALSE(p.tray("page-inbox"));
    // Removing by id also ends the rid.
    EXPECT_EQ(p.error("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "x"}}),
              "resource id " + rid.dump() + " is invalid");
    EXPECT_EQ(p.ok("plugin:tray|get_by_id", {{"id", "inbox"}}), json());
    // The id is free again; closing the rid the general way removes it too.
    json again = p.ok("plugin:tray|new", {{"id", "inbox"}});
    EXPECT_TRUE(p.tray("page-inbox"));
    p.ok("plugin:resources|close", {{"rid", again["rid"]}});
    // The tray leaves the backend after the close, so the check polls with a sync each round.
    EXPECT_TRUE(test::eventually([&] {
        p.g.backend->sync();
        return !p.tray("page-inbox");
    }));
}

// A page's menus and trays belong to its window: another window's pages
// cannot use or see them, and their clicks reach only the owner.
TEST(PageTray, ResourcesOfOneWindowAreInvalidInAnother) {
    Pages p;
    // A second window, showing the correo page, is opened beside "main".
    auto correo = p.g.window("korvo_correo", correo_page);
    p.listen("menu-event");
    p.listen("menu-event", "korvo_correo");
    json menu = p.ok("plugin:menu|new", {{"kind", "Menu"}, {"items", {{{"kind", "MenuItem"}, {"text", "Uno"}}}}});
    // `items` lists the menu's entries with their rids. Entry 0 is "Uno".
    json item = p.ok("plugin:menu|items", {{"rid", menu["rid"]}})[0];
    json tray = p.ok("plugin:tray|new", {{"id", "t"}, {"menu", menu["rid"]}});
    auto invalid = [](const json& rid) { return "resource id " + rid.dump() + " is invalid"; };
    // Each refusal from the other window reads exactly like the refusal for an id that does not
    // exist.
    EXPECT_EQ(p.error("plugin:tray|set_title", {{"rid", tray["rid"]}, {"title", "x"}}, "korvo_correo"), invalid(tray["rid"]));
    EXPECT_EQ(p.error("plugin:menu|set_text", {{"rid", item["rid"]}, {"text", "x"}}, "korvo_correo"), invalid(item["rid"]));
    EXPECT_EQ(p.error("plugin:menu|items", {{"rid", menu["rid"]}}, "korvo_correo"), invalid(menu["rid"]));
    EXPECT_EQ(p.error("plugin:resources|close", {{"rid", tray["rid"]}}, "korvo_correo"), invalid(tray["rid"]));
    // Nor may its own menu take the other's entries or use the other's menu.
    json own = p.ok("plugin:menu|new", {{"kind", "Menu"}}, "korvo_correo");
    // The refusal names the foreign entry, not the window's own menu.
    EXPECT_EQ(p.error("plugin:menu|append", {{"rid", own["rid"]}, {"items", {item["rid"]}}}, "korvo_correo"),
              invalid(item["rid"]));
    EXPECT_EQ(p.error("plugin:tray|new", {{"menu", menu["rid"]}}, "korvo_correo"), invalid(menu["rid"]));
    // Tray ids are looked up per window, so correo finds no "t" even though main has one.
    EXPECT_EQ(p.ok("plugin:tray|get_by_id", {{"id", "t"}}, "korvo_correo"), json());
    EXPECT_EQ(p.error("plugin:tray|remove_by_id", {{"id", "t"}}, "korvo_correo"), "no tray icon has the id `t`");
    // Each window may name its own tray "t".
    EXPECT_TRUE(p.ok("plugin:tray|new", {{"id", "t"}}, "korvo_correo").is_object());
    EXPECT_EQ(p.error("plugin:tray|new", {{"id", "t"}}), "a tray icon with the id `t` already exists");

    // Only main's "t" has a menu, so the click on its first entry must reach main. The zero-count
    // wait returns after one sync, showing that nothing reached correo by then.
    auto t = p.tray("page-t");
    ASSERT_TRUE(t);
    std::string entry = t->snapshot().menu.at(0).id;
    p.on_loop([&] { t->click(entry); });
    EXPECT_EQ(p.events(p.main, "menu-event", 1).size(), 1u);
    EXPECT_TRUE(p.events(correo, "menu-event", 0).empty());
}

TEST(PageMenu, BuildingAndChangingAMenu) {
    Pages p;
    json menu = p.ok("plugin:menu|new", {{"kind", "Menu"}});
    // The accelerator is given in lower case with "cmdorctrl", and the menu bar shows it as
    // "Ctrl+Shift+A".
    json a = p.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"id", "a"}, {"text", "A"}, {"accelerator", "cmdorctrl+shift+a"}});
    json b = p.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"text", "B"}, {"enabled", false}});
    EXPECT_EQ(b["id"], b["rid"].dump());  // no id given: the rid names it
    json sub = p.ok("plugin:menu|new", {{"kind", "Submenu"}, {"text", "Más"},
                                        {"items", {{{"kind", "Check"}, {"id", "deep"}, {"text", "Hondo"}}}}});
    // Append gives [B, Más], prepend gives [A, B, Más], and inserting at position 1 gives [A,
    // separator, B, Más], the order checked below.
    p.ok("plugin:menu|append", {{"rid", menu["rid"]}, {"items", {b["rid"], sub["rid"]}}});
    p.ok("plugin:menu|prepend", {{"rid", menu["rid"]}, {"items", {a["rid"]}}});
    p.ok("plugin:menu|insert", {{"rid", menu["rid"]}, {"position", 1}, {"items", {{{"kind", "Predefined"}, {"item", "Separator"}}}}});
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& i : p.ok("plugin:menu|items", {{"rid", menu["rid"]}})) out.push_back(i["kind"].get<std::string>());
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"MenuItem", "Predefined", "MenuItem", "Submenu"}));
    // `get` finds "deep" inside the submenu, so the search goes into nested menus. An unknown id
    // answers null.
    EXPECT_EQ(p.ok("plugin:menu|get", {{"rid", menu["rid"]}, {"id", "deep"}})["kind"], "Check");
    EXPECT_EQ(p.ok("plugin:menu|get", {{"rid", menu["rid"]}, {"id", "none"}}), json());
    EXPECT_EQ(p.ok("plugin:menu|text", {{"rid", sub["rid"]}}), json("Más"));
    EXPECT_EQ(p.ok("plugin:menu|is_enabled", {{"rid", b["rid"]}}), json(false));
    p.ok("plugin:menu|set_enabled", {{"rid", b["rid"]}, {"enabled", true}});
    EXPECT_EQ(p.ok("plugin:menu|is_enabled", {{"rid", b["rid"]}}), json(true));

    // As the window's menu bar, every change shows.
    p.ok("plugin:menu|set_as_window_menu", {{"rid", menu["rid"]}});
    auto bar = p.main->menu_bar();
    ASSERT_EQ(texts(bar), (std::vector<std::string>{"A", "---", "B", "Más"}));
    EXPECT_EQ(bar[0].accelerator, "Ctrl+Shift+A");
    EXPECT_TRUE(bar[3].submenu);
    EXPECT_EQ(texts(bar[3].children), std::vector<std::string>{"Hondo"});
    // A null accelerator clears it, so the bar shows "". Removing B leaves [A, separator, Más].
    // `remove_at 1` then takes the separator and returns its description.
    p.ok("plugin:menu|set_accelerator", {{"rid", a["rid"]}, {"accelerator", nullptr}});
    p.ok("plugin:menu|remove", {{"rid", menu["rid"]}, {"item", b["rid"]}});
    json removed = p.ok("plugin:menu|remove_at", {{"rid", menu["rid"]}, {"position", 1}});
    EXPECT_EQ(removed["item"], "Separator");
    // `remove_at` past the end answers null rather than an error, unlike `insert` past the end.
    EXPECT_EQ(p.ok("plugin:menu|remove_at", {{"rid", menu["rid"]}, {"position", 9}}), json());
    bar = p.main->menu_bar();
    EXPECT_EQ(texts(bar), (std::vector<std::string>{"A", "Más"}));
    EXPECT_EQ(bar[0].accelerator, "");

    // Entries in a window's menu act there: a plain one reaches the page,
    // a predefined one acts on the window.
    p.listen("menu-event");
    // The bar becomes [A, Más, Hide], so bar[2] is the Hide entry.
    p.ok("plugin:menu|append", {{"rid", menu["rid"]}, {"items", {{{"kind", "Predefined"}, {"item", "Hide"}}}}});
    bar = p.main->menu_bar();
    p.on_loop([&] { p.main->click_menu_bar(bar[0].id); });
    p.on_loop([&] { p.main->click_menu_bar(bar[2].id); });
    EXPECT_EQ(p.events(p.main, "menu-event", 1).at(0)["id"], "a");
    EXPECT_EQ(p.main->ops().back(), "hide");
    // A null rid takes the menu bar off the window.
    p.ok("plugin:menu|set_as_window_menu", {{"rid", nullptr}});
    EXPECT_TRUE(p.main->menu_bar().empty());

    // A popup, at a point or at the pointer.
    p.ok("plugin:menu|popup", {{"rid", sub["rid"]}, {"at", {{"x", 10}, {"y", 20}}}});
    auto pop = p.main->last_popup();
    ASSERT_TRUE(pop);
    EXPECT_EQ(texts(pop->first), std::vector<std::string>{"Hondo"});
    EXPECT_EQ(pop->second, (fw::Point{10, 20}));
    // "Hondo" was made unchecked, so the click checks it. Its event comes second, after the "a"
    // event already in the window's list.
    p.on_loop([&] { p.main->click_popup(pop->first[0].id); });
    auto got = p.events(p.main, "menu-event", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["id"], "deep");
    EXPECT_EQ(got[1]["checked"], true);

    // The default menu: the window entries this platform has.
    json def = p.ok("plugin:menu|create_default");
    json window_menu = p.ok("plugin:menu|items", {{"rid", def["rid"]}})[0];
    EXPECT_EQ(p.ok("plugin:menu|text", {{"rid", window_menu["rid"]}}), "Ventana");
    std::vector<std::string> items;
    for (const auto& i : p.ok("plugin:menu|items", {{"rid", window_menu["rid"]}})) items.push_back(i["item"]);
    EXPECT_EQ(items, (std::vector<std::string>{"Maximize", "Hide", "Separator", "CloseWindow"}));
}

// Icons are the page's images: an image rid of the window, or PNG bytes.
// An entry may sit in several menus, so a few calls could make a menu that
// shows millions of entries (each submenu holding the one before twice) or
// one nested deeper than the window system's stack: both are refused, and
// the refused call adds nothing.
TEST(PageMenu, MenusStayWithinTheirBounds) {
    Pages p;
    // A refusal for either limit gives this single message.
    const std::string bound = "a menu may show at most 4096 entries in all, nested at most 32 deep";
    auto submenu = [&](const std::string& text) { return p.ok("plugin:menu|new", {{"kind", "Submenu"}, {"text", text}})["rid"]; };
    auto item_count = [&](const json& rid) { return p.ok("plugin:menu|items", {{"rid", rid}}).size(); };

    // Level 0 is a submenu that shows one entry.
    json below = p.ok("plugin:menu|new", {{"kind", "Submenu"}, {"text", "0"}, {"items", {{{"kind", "MenuItem"}, {"text", "x"}}}}})["rid"];
    for (int level = 1; level <= 20; ++level) {
        json sub = submenu(std::to_string(level));
        json args = {{"rid", sub}, {"items", {below, below}}};
        if (level <= 10) {  // 3 * 2^level - 2 entries shown: 3070 at level 10
            p.ok("plugin:menu|append", args);
            below = sub;
            continue;
        }
        // Level 11 would show 2 × (3070 + 1) = 6142 entries, over 4096. `below` stays at level 10,
        // so every later level is refused in the same way.
        EXPECT_EQ(p.error("plugin:menu|append", args), bound) << level;
        // The refused append left the new submenu empty.
        EXPECT_EQ(item_count(sub), 0u) << level;
    }

    // Depth counts through every menu that holds the submenu that grows.
    json menu = p.ok("plugin:menu|new", {{"kind", "Menu"}})["rid"];
    json top = submenu("top");
    p.ok("plugin:menu|append", {{"rid", menu}, {"items", {top}}});
    json chain = p.ok("plugin:menu|new", {{"kind", "Submenu"}, {"text", "1"}, {"items", {{{"kind", "MenuItem"}, {"text", "x"}}}}})["rid"];
    // After the loop, `chain` is 31 submenus nested one inside the next, with "1" holding the
    // single item.
    for (int depth = 2; depth <= 31; ++depth) {
        json next = submenu(std::to_string(depth));
        p.ok("plugin:menu|append", {{"rid", next}, {"items", {chain}}});
        chain = next;
    }
    // `top` would be 32 deep, the menu holding it 33.
    EXPECT_EQ(p.error("plugin:menu|append", {{"rid", top}, {"items", {chain}}}), bound);
    // The depth check applies to all three ways of adding entries, and none of the refused calls
    // added anything to `top`.
    EXPECT_EQ(p.error("plugin:menu|prepend", {{"rid", top}, {"items", {chain}}}), bound);
    EXPECT_EQ(p.error("plugin:menu|insert", {{"rid", top}, {"position", 0}, {"items", {chain}}}), bound);
    EXPECT_EQ(item_count(top), 0u);
    // Entries described in place count too, and a refused list makes none.
    json in_place = {{"kind", "Submenu"}, {"text", "in place"}};
    // The same 6142-entry doubling is refused when described in `new`, not only in `append`.
    EXPECT_EQ(p.error("plugin:menu|new", {{"kind", "Submenu"}, {"text", "deep"}, {"items", {below, below}}}), bound);
    // A single in-place submenu keeps `top` within both limits.
    p.ok("plugin:menu|append", {{"rid", top}, {"items", {in_place}}});
    EXPECT_EQ(item_count(top), 1u);
}

// Entries described in place in a menu's `items` (in `new`, `append`, and the
// default menu's) are the menu's own: closing the menu closes their ids too,
// so making and closing menus leaves nothing behind. An entry the page made
// with `new` keeps its own id.
TEST(PageMenu, ClosingAMenuClosesTheEntriesItMadeForItself) {
    Pages p;
    // `held` is taken after `own` was made, so `own` is counted in it. The counts must match after
    // every round, showing nothing is kept.
    auto& resources = p.g.app->resources();
    json own = p.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"text", "propia"}});
    const std::size_t held = resources.size();
    json icon_entry = {{"kind", "Icon"}, {"text", "con icono"}, {"icon", "placeholder"}};
    for (int i = 0; i < 10; ++i) {
        // Each round makes a new image and uses it as the in-place Icon entry's icon.
        json image = p.ok("plugin:image|new", {{"rgba", "/wAA/w=="}, {"width", 1}, {"height", 1}});
        icon_entry["icon"] = image;
        // The menu holds an in-place icon entry and the page's own entry. Appending an in-place
        // item makes three entries.
        json menu = p.ok("plugin:menu|new", {{"kind", "Menu"}, {"items", {icon_entry, own["rid"]}}});
        p.ok("plugin:menu|append", {{"rid", menu["rid"]}, {"items", {{{"kind", "MenuItem"}, {"text", "x"}}}}});
        json made = p.ok("plugin:menu|items", {{"rid", menu["rid"]}});
        ASSERT_EQ(made.size(), 3u);
        // The default menu makes its own in-place entries, which its close must release too.
        json defaults = p.ok("plugin:menu|create_default");
        p.ok("plugin:resources|close", {{"rid", menu["rid"]}});
        p.ok("plugin:resources|close", {{"rid", defaults["rid"]}});
        p.ok("plugin:resources|close", {{"rid", image}});
        EXPECT_EQ(resources.size(), held) << i;
        EXPECT_EQ(p.error("plugin:menu|text", {{"rid", made[0]["rid"]}}), "resource id " + made[0]["rid"].dump() + " is invalid");
    }
    EXPECT_EQ(p.ok("plugin:menu|text", {{"rid", own["rid"]}}), "propia");
}

TEST(PageTray, IconsFromThePagesImages) {
    Pages p;
    // 2x1 RGBA: one red, one half-transparent blue pixel.
    json image = p.ok("plugin:image|new", {{"rgba", "/wAA/wAA/4A="}, {"width", 2}, {"height", 1}});
    // The tray takes the image's pixels, and the snapshot shows them as the tray's own icon.
    json tray = p.ok("plugin:tray|new", {{"id", "i"}, {"icon", image}});
    auto t = p.tray("page-i");
    ASSERT_TRUE(t);
    auto icon = t->snapshot().owned_icon;
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 2u);
    EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));
    // A null icon takes the icon off the tray.
    p.ok("plugin:tray|set_icon", {{"rid", tray["rid"]}, {"icon", nullptr}});
    EXPECT_FALSE(t->snapshot().owned_icon);

    // An Icon entry made from the same image shows in the tray's menu with the image's height.
    json item = p.ok("plugin:menu|new", {{"kind", "Icon"}, {"text", "Con icono"}, {"icon", image}});
    json menu = p.ok("plugin:menu|new", {{"kind", "Menu"}, {"items", {item["rid"]}}});
    p.ok("plugin:tray|set_menu", {{"rid", tray["rid"]}, {"menu", menu["rid"]}});
    ASSERT_TRUE(t->snapshot().menu.at(0).icon);
    EXPECT_EQ(t->snapshot().menu.at(0).icon->height, 1u);
    p.ok("plugin:menu|set_icon", {{"rid", item["rid"]}, {"icon", nullptr}});
    EXPECT_FALSE(t->snapshot().menu.at(0).icon);

    // Another window's image is not this window's to use.
    p.g.window("korvo_correo", correo_page);
    EXPECT_EQ(p.error("plugin:tray|new", {{"icon", image}}, "korvo_correo"), "resource id " + image.dump() + " is invalid");
    // A string icon is taken as base64 bytes. These decode to neither PNG nor ICO, so the
    // decoder's refusal comes back.
    EXPECT_EQ(p.error("plugin:tray|set_icon", {{"rid", tray["rid"]}, {"icon", "bm90IGFuIGltYWdl"}}),
              "the image is neither PNG nor ICO");
}

// Icons given as bytes are decoded by a task: while one decodes (held here,
// as a large one would take long), the event loop answers other calls, and
// the icon's own call answers once it is decoded.
TEST(PageMenu, IconsAreDecodedOffTheEventLoop) {
    Pages p;
    // `release` is declared after `p`, so it is destroyed first. A failed ASSERT that leaves the
    // test early still lets held decodes go before the app is torn down.
    struct Release {
        fw::headless::HeadlessBackend& backend;
        ~Release() { backend.hold_decoding(false); }
    } release{*p.g.backend};
    json item = p.ok("plugin:menu|new", {{"kind", "Icon"}, {"text", "Sin icono"}});
    json tray = p.ok("plugin:tray|new", {{"id", "t"}});
    struct Case {
        const char* cmd;
        json args;
    };
    for (const Case& c : std::vector<Case>{
             {"plugin:menu|new", {{"kind", "Icon"}, {"text", "Con icono"}, {"icon", png}}},
             {"plugin:menu|new", {{"kind", "Menu"}, {"items", {{{"kind", "Icon"}, {"text", "Dentro"}, {"icon", png}}}}}},
             {"plugin:menu|set_icon", {{"rid", item["rid"]}, {"icon", png}}},
             {"plugin:tray|new", {{"id", "u"}, {"icon", png}}},
             {"plugin:tray|set_icon", {{"rid", tray["rid"]}, {"icon", png}}},
         }) {
        // Decoding is held, then the test waits until a decode has begun. At that point the call
        // is known to be waiting on its icon.
        p.g.backend->hold_decoding(true);
        std::size_t begun = p.g.backend->decodes_begun();
        auto answer = p.main->call_async(c.cmd, c.args);
        ASSERT_TRUE(test::eventually([&] { return p.g.backend->decodes_begun() > begun; })) << c.cmd;
        // The event loop is free meanwhile.
        EXPECT_TRUE(p.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"text", "Otra"}}).contains("rid")) << c.cmd;
        p.g.backend->hold_decoding(false);
        // Once the decoder is released, the held call must answer within ten seconds.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.cmd;
        auto got = answer.get();
#ifdef _WIN32
        // The headless backend decodes no images there: the decoder's error answers.
        EXPECT_EQ(got.value, json("images cannot be decoded by this window system")) << c.cmd;
#else
        EXPECT_TRUE(got.ok) << c.cmd << ": " << got.value;
#endif
    }
#ifndef _WIN32
    // Tray "t" got its 2-pixel-wide icon from the set_icon case.
    auto t = p.tray("page-t");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->snapshot().owned_icon);
    EXPECT_EQ(t->snapshot().owned_icon->width, 2u);
#endif
}

// A tray icon whose icon bytes are still decoding when the page that asked
// for it goes is not made: the call is refused, nothing holds the icon, and
// the document shown after it may use its id. `leave` takes the page away.
void no_icon_for_a_document_that_went(Pages& p, const std::function<void()>& leave) {
    struct Release {
        fw::headless::HeadlessBackend& backend;
        ~Release() { backend.hold_decoding(false); }
    } release{*p.g.backend};
    // These counts are the baseline that must hold again after the refused call.
    const std::size_t held = p.g.app->resources().size();
    const std::size_t trays = p.g.backend->trays().size();
    p.g.backend->sync();  // the window shows its page
    p.g.backend->hold_decoding(true);
    std::size_t begun = p.g.backend->decodes_begun();
    // The call carries the document main shows now, so it belongs to the page that `leave` takes
    // away.
    auto answer = p.direct("plugin:tray|new", {{"id", "race"}, {"icon", png}}, p.main->page_id());
    // `leave` runs only after the decode has begun, so the document goes while its icon is still
    // decoding.
    ASSERT_TRUE(test::eventually([&] { return p.g.backend->decodes_begun() > begun; }));
    leave();
    p.g.backend->sync();
    // Releasing the decoder lets the call finish after its document has gone.
    p.g.backend->hold_decoding(false);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto got = answer.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, json(fw::ResourceTable::gone().what()));
    p.g.backend->sync();
    // No tray is left in the backend, no "race" in main's model, and no resource is held.
    EXPECT_EQ(p.g.backend->trays().size(), trays);
    EXPECT_FALSE(p.menus()->tray_by_id("main", "race"));
    EXPECT_EQ(p.g.app->resources().size(), held);

    // The new document sees no icon of that id and may make one.
    EXPECT_EQ(p.ok("plugin:tray|get_by_id", {{"id", "race"}}), json());
    // The new document can make a tray "race", so the refused call left nothing holding that id.
    json image = p.ok("plugin:image|new", {{"rgba", "/wAA/w=="}, {"width", 1}, {"height", 1}});
    json made = p.ok("plugin:tray|new", {{"id", "race"}, {"icon", image}});
    EXPECT_EQ(made["id"], "race");
    EXPECT_TRUE(p.tray("page-race"));
}

// Here the window shows its page anew.
TEST(PageTray, NoIconIsMadeForADocumentThatWentWhileItsIconDecoded) {
    Pages p;
    // Navigating to the same page starts a new document in the same window.
    no_icon_for_a_document_that_went(p, [&] { p.main->navigate(page); });
}

// Here the window closes and is made again as it was made first, and goes to
// the same page: its documents are others than the closed window's.
TEST(PageTray, NoIconIsMadeForAClosedWindowWhileItsIconDecoded) {
    Pages p;
    no_icon_for_a_document_that_went(p, [&] {
        // The spec is saved before closing, so the window can be made again as it was. `p.main` is
        // rebound to the new window for the checks that follow.
        fw::WindowSpec first = p.main->spec();
        p.main->close();
        p.g.backend->sync();
        ASSERT_EQ(p.g.app->get_window("main"), nullptr);
        p.g.app->create_window(first);
        p.main = p.g.window("main", page);
    });
}

// Whatever a call would make (an image, a menu entry, a tray icon, a request)
// is refused, and nothing is kept, once the document that made the call is
// gone; the window's new document is answered as ever.
TEST(PageResources, NothingIsMadeForADocumentThatWent) {
    Pages p;
    // The old document's id is kept for calls after navigation has replaced it.
    std::uint64_t old_document = p.main->page_id();
    p.main->navigate(page);
    p.g.backend->sync();
    ASSERT_NE(p.main->page_id(), old_document);
#ifdef _WIN32
    const bool decodes = false;  // the headless backend decodes no images there
#else
    const bool decodes = true;
#endif
    struct Case {
        const char* cmd;
        json args;
        bool decoded = false;  // the call decodes an image
    };
    for (const Case& c : std::vector<Case>{
             {"plugin:image|new", {{"rgba", "/wAA/w=="}, {"width", 1}, {"height", 1}}},
             {"plugin:image|from_bytes", {{"bytes", png}}, true},
             {"plugin:menu|new", {{"kind", "MenuItem"}, {"text", "x"}}},
             {"plugin:menu|new", {{"kind", "Menu"}, {"items", {{{"kind", "MenuItem"}, {"text", "x"}}}}}},
             {"plugin:menu|new", {{"kind", "Icon"}, {"text", "x"}, {"icon", png}}, true},
             {"plugin:menu|create_default", json::object()},
             {"plugin:tray|new", {{"id", "gone"}}},
             {"plugin:tray|new", {{"id", "gone"}, {"icon", png}}, true},
         }) {
        // `held` is taken per case, so each case must leave the resource count where it found it.
        const std::size_t held = p.g.app->resources().size();
        // The call is sent as the document that is gone.
        auto answer = p.direct(c.cmd, c.args, old_document);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.cmd;
        auto got = answer.get();
        EXPECT_FALSE(got.ok) << c.cmd << " " << c.args << " answered " << got.value;
        EXPECT_EQ(got.value, json(fw::ResourceTable::gone().what())) << c.cmd << " " << c.args;
        p.g.backend->sync();
        EXPECT_EQ(p.g.app->resources().size(), held) << c.cmd << " " << c.args;
        EXPECT_FALSE(p.tray("page-gone")) << c.cmd;
        // The document that shows now is answered.
        auto now = p.direct(c.cmd, c.args, p.main->page_id());
        ASSERT_EQ(now.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.cmd;
        EXPECT_EQ(now.get().ok, decodes || !c.decoded) << c.cmd << " " << c.args;
        // Removing tray "gone" lets the next tray case make that id again. The answer is ignored,
        // since most cases made no tray.
        p.g.call("main", page, "plugin:tray|remove_by_id", {{"id", "gone"}});
    }
}

TEST(PageMenu, MacOnlyCommandsAreRefused) {
    Pages p;
    json menu = p.ok("plugin:menu|new", {{"kind", "Menu"}});
    json tray = p.ok("plugin:tray|new");
    // Each command is refused by name. Tray commands get the tray's rid and menu commands the
    // menu's rid.
    for (const char* cmd : {"plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
                            "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:tray|set_icon_as_template",
                            "plugin:tray|set_icon_with_as_template"})
        EXPECT_EQ(p.error(cmd, {{"rid", std::string(cmd).find("tray") != std::string::npos ? tray["rid"] : menu["rid"]}}),
                  std::string("`") + cmd + "` is not supported on this platform");
}

TEST(PageMenu, ArgumentErrors) {
    Pages p;
    json menu = p.ok("plugin:menu|new", {{"kind", "Menu"}});
    json sub = p.ok("plugin:menu|new", {{"kind", "Submenu"}, {"text", "S"}});
    json item = p.ok("plugin:menu|new", {{"kind", "MenuItem"}, {"text", "I"}});
    json sep = p.ok("plugin:menu|new", {{"kind", "Predefined"}, {"item", "Separator"}});
    json tray = p.ok("plugin:tray|new");
    // `item` is placed in `sub` only, so removing it from `menu` is refused as not in that menu.
    p.ok("plugin:menu|append", {{"rid", sub["rid"]}, {"items", {item["rid"]}}});
    struct Row {
        const char* cmd;
        json args;
        std::string error;
    };
    // Each error is compared in full. Argument errors name the key and the command. The popup with
    // a `label` is refused by the ACL, and a tray command given a menu rid is refused as an
    // invalid rid.
    const std::vector<Row> rows = {
        {"plugin:menu|new", json::object(), "invalid args `kind` for command `plugin:menu|new`: command plugin:menu|new missing required key kind"},
        {"plugin:menu|new", {{"kind", "Radio"}}, "unknown menu kind `Radio` (there are Menu, Submenu, MenuItem, Check, Icon and Predefined)"},
        {"plugin:menu|new", {{"kind", "MenuItem"}}, "invalid args `text` for command `plugin:menu|new`: command plugin:menu|new missing required key text"},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"text", 5}}, "invalid args `text` for command `plugin:menu|new`: invalid type: integer `5`, expected a string"},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"text", "x"}, {"checked", true}}, "invalid args `checked` for command `plugin:menu|new`: only a check item has a check mark"},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"text", "x"}, {"accelerator", "Ctrl+Hyper+X"}}, "`Ctrl+Hyper+X` is not an accelerator (for example \"Ctrl+Shift+S\")"},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"text", "x"}, {"accelerator", "Ctrl+Ctrl+X"}}, "`Ctrl+Ctrl+X` is not an accelerator (for example \"Ctrl+Shift+S\")"},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"text", "x"}, {"accelerator", "Shift+F25"}}, "`Shift+F25` is not an accelerator (for example \"Ctrl+Shift+S\")"},
        {"plugin:menu|new", {{"kind", "Predefined"}, {"item", "Quit"}}, "the predefined item `Quit` is not available here (there are Separator, Maximize, Hide and CloseWindow)"},
        {"plugin:menu|new", {{"kind", "Menu"}, {"items", {{{"kind", "Submenu"}, {"text", "s"}, {"items", json::array()}}}}}, "invalid args `items` for command `plugin:menu|new`: `items`: an entry described in place holds no items; make it with `new` first"},
        {"plugin:menu|new", {{"kind", "MenuItem"}, {"text", "x"}, {"items", json::array()}}, "invalid args `items` for command `plugin:menu|new`: only a menu or a submenu holds items"},
        {"plugin:menu|append", {{"rid", menu["rid"]}, {"items", {menu["rid"]}}}, "a menu cannot be an entry of another menu; use a submenu"},
        {"plugin:menu|append", {{"rid", sub["rid"]}, {"items", {sub["rid"]}}}, "a submenu cannot hold itself"},
        {"plugin:menu|append", {{"rid", menu["rid"]}, {"items", {"x"}}}, "invalid args `items` for command `plugin:menu|append`: invalid type: string \"x\", expected a resource id or an item"},
        {"plugin:menu|append", {{"rid", menu["rid"]}}, "invalid args `items` for command `plugin:menu|append`: command plugin:menu|append missing required key items"},
        {"plugin:menu|append", {{"rid", item["rid"]}, {"items", json::array()}}, "the MenuItem " + item["rid"].dump() + " holds no items"},
        {"plugin:menu|append", {{"rid", 9999}, {"items", json::array()}}, "resource id 9999 is invalid"},
        {"plugin:menu|append", {{"rid", tray["rid"]}, {"items", json::array()}}, "resource id " + tray["rid"].dump() + " is invalid"},
        {"plugin:menu|insert", {{"rid", menu["rid"]}, {"position", 3}, {"items", json::array()}}, "position 3 is past the end of the menu (0 entries)"},
        {"plugin:menu|remove", {{"rid", menu["rid"]}, {"item", item["rid"]}}, "the entry " + item["rid"].dump() + " is not in the menu " + menu["rid"].dump()},
        {"plugin:menu|set_checked", {{"rid", item["rid"]}, {"checked", true}}, "only a check item has a check mark"},
        {"plugin:menu|set_text", {{"rid", sep["rid"]}, {"text", "x"}}, "the Predefined " + sep["rid"].dump() + " has no text"},
        {"plugin:menu|set_enabled", {{"rid", item["rid"]}}, "invalid args `enabled` for command `plugin:menu|set_enabled`: command plugin:menu|set_enabled missing required key enabled"},
        {"plugin:menu|set_accelerator", {{"rid", sub["rid"]}, {"accelerator", "F1"}}, "the Submenu " + sub["rid"].dump() + " takes no accelerator"},
        {"plugin:menu|set_icon", {{"rid", item["rid"]}, {"icon", nullptr}}, "only an icon item has an icon"},
        {"plugin:menu|popup", {{"rid", menu["rid"]}, {"at", {{"x", "1"}}}}, "invalid args `at` for command `plugin:menu|popup`: expected {x, y} in logical pixels"},
        {"plugin:menu|popup", {{"rid", menu["rid"]}, {"label", "settings"}}, "Command plugin:menu|popup not allowed by ACL"},
        {"plugin:menu|set_as_window_menu", {{"rid", sub["rid"]}}, "only a menu (kind Menu) can be a window's menu bar"},
        {"plugin:tray|new", {{"id", ""}}, "a tray icon's id cannot be empty"},
        {"plugin:tray|new", {{"menu", sub["rid"]}}, "only a menu (kind Menu) can be a tray icon's menu"},
        {"plugin:tray|new", {{"menu", "1"}}, "invalid args `menu` for command `plugin:tray|new`: invalid type: string \"1\", expected u64"},
        {"plugin:tray|set_menu", {{"rid", menu["rid"]}, {"menu", nullptr}}, "resource id " + menu["rid"].dump() + " is invalid"},
        {"plugin:tray|set_visible", {{"rid", tray["rid"]}}, "invalid args `visible` for command `plugin:tray|set_visible`: command plugin:tray|set_visible missing required key visible"},
        {"plugin:tray|set_temp_dir_path", {{"rid", tray["rid"]}, {"path", "tmp"}}, "the path `tmp` is not absolute"},
        {"plugin:tray|get_by_id", json::object(), "invalid args `id` for command `plugin:tray|get_by_id`: command plugin:tray|get_by_id missing required key id"},
        {"plugin:tray|remove_by_id", {{"id", "nope"}}, "no tray icon has the id `nope`"},
    };
    // After every refused row, `menu` must still be empty.
    for (const auto& r : rows) EXPECT_EQ(p.error(r.cmd, r.args), r.error) << r.cmd << " " << r.args;
    // Nothing of the refused calls was added.
    EXPECT_TRUE(p.ok("plugin:menu|items", {{"rid", menu["rid"]}}).empty());
}

// Each kind of entry takes its own fields; one it does not have is refused,
// described alone or in place in a menu's items, and nothing is made.
TEST(PageMenu, FieldsAKindDoesNotHaveAreRefused) {
    Pages p;
    json image = p.ok("plugin:image|new", {{"rgba", "/wAA/w=="}, {"width", 1}, {"height", 1}});
    // Each value is valid for at least one kind, so a refusal comes only from a field the kind
    // does not have.
    const std::map<std::string, json> fields = {
        {"text", "T"},           {"enabled", false}, {"checked", true},    {"accelerator", "Ctrl+K"},
        {"icon", image},         {"items", json::array()}, {"item", "Separator"},
    };
    struct Kind {
        json entry;
        std::set<std::string> has;
    };
    // Predefined Separator takes only `item`. Predefined Hide also takes text, enabled and
    // accelerator.
    const std::vector<Kind> kinds = {
        {{{"kind", "Menu"}}, {"items"}},
        {{{"kind", "Submenu"}, {"text", "S"}}, {"text", "enabled", "items"}},
        {{{"kind", "MenuItem"}, {"text", "I"}}, {"text", "enabled", "accelerator"}},
        {{{"kind", "Check"}, {"text", "C"}}, {"text", "enabled", "checked", "accelerator"}},
        {{{"kind", "Icon"}, {"text", "I"}}, {"text", "enabled", "accelerator", "icon"}},
        {{{"kind", "Predefined"}, {"item", "Separator"}}, {"item"}},
        {{{"kind", "Predefined"}, {"item", "Hide"}}, {"text", "enabled", "accelerator", "item"}},
    };
    json menu = p.ok("plugin:menu|new", {{"kind", "Menu"}});
    for (const auto& k : kinds) {
        for (const auto& [field, value] : fields) {
            json entry = k.entry;
            // Setting a field the entry already has replaces it. For example, Submenu's text "S"
            // becomes "T", and Hide's item becomes "Separator".
            entry[field] = value;
            const std::size_t held = p.g.app->resources().size();
            auto a = p.g.call("main", page, "plugin:menu|new", entry);
            // A field the kind has must be accepted. Entries made this way are not counted
            // afterwards.
            if (k.has.count(field)) {
                EXPECT_TRUE(a.ok) << entry << ": " << a.value;
                continue;
            }
            const std::string prefix = "invalid args `" + field + "` for command `plugin:menu|new`: ";
            ASSERT_TRUE(a.value.is_string()) << entry << " answered " << a.value;
            EXPECT_FALSE(a.ok) << entry;
            EXPECT_EQ(a.value.get<std::string>().rfind(prefix, 0), 0u) << entry << ": " << a.value;
            // A refused `new` leaves the resource count unchanged.
            EXPECT_EQ(p.g.app->resources().size(), held) << entry;
            // In place in a menu's items, where an entry holds no items of its own.
            if (field == "items") continue;
            a = p.g.call("main", page, "plugin:menu|append", {{"rid", menu["rid"]}, {"items", {entry}}});
            // In place, the error nests: it first names `items` of `append`, then the entry's
            // field.
            const std::string in_place = "invalid args `items` for command `plugin:menu|append`: `" + field + "`: ";
            EXPECT_FALSE(a.ok) << entry;
            // The answer is a JSON string, so its dump starts with a quote followed by the
            // message.
            EXPECT_EQ(a.value.dump().rfind("\"" + in_place, 0), 0u) << entry << ": " << a.value;
        }
    }
    EXPECT_TRUE(p.ok("plugin:menu|items", {{"rid", menu["rid"]}}).empty());
}

TEST(PageMenu, Accelerators) {
    // "cmdorctrl" becomes Ctrl here, and "Option" becomes Alt. Modifiers come out in the order
    // Ctrl, Shift, Super, and key names take a fixed spelling, as with PageUp and Escape.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"Ctrl+S", "Ctrl+S"}, {"cmdorctrl+shift+n", "Ctrl+Shift+N"}, {"Alt+F4", "Alt+F4"},
        {"F24", "F24"},       {"Super+Shift+Ctrl+pageup", "Ctrl+Shift+Super+PageUp"}, {"Option+Esc", "Alt+Escape"},
        {"Ctrl+1", "Ctrl+1"},
    };
    for (const auto& [in, out] : good) {
        auto a = fw::parse_accelerator(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->text(), out);
    }
    // These are refused: an empty key or empty modifier side, a modifier with no key, function
    // keys outside F1 to F24, a two-letter key, an unknown modifier, and a modifier given twice in
    // different case.
    for (const char* bad : {"", "Ctrl+", "+S", "Ctrl+Shift", "F0", "F25", "Ctrl+ab", "Hyper+S", "Shift+shift+S"})
        EXPECT_FALSE(fw::parse_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace korvo::acl_test

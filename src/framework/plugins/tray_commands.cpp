/*
 * Serves a page's tray-icon commands. Each command works on the application and the PageMenus
 * shared with the menu plug-in, and it reaches a tray only through a resource id owned by the
 * calling window. new registers the tray's resource, creates the backend tray on the main thread,
 * and records it in the menus. Icon clicks and menu picks come back through weak references and
 * are sent to the owning window as events. The other commands look up the tray by rid or id and
 * pass one change to the backend tray.
 */
#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>

#include "framework/app.hpp"
#include "framework/plugins/menu_commands.hpp"

namespace korvo::fw {

namespace {

const char* kind_text(TrayIconEventKind k) {
    switch (k) {
        case TrayIconEventKind::Click: return "Click";
        case TrayIconEventKind::DoubleClick: return "DoubleClick";
        case TrayIconEventKind::Enter: return "Enter";
        case TrayIconEventKind::Move: return "Move";
        case TrayIconEventKind::Leave: return "Leave";
    }
    // Reached only for a kind the switch does not list; it falls back to "Click".
    return "Click";
}

json icon_event_payload(const PageTray& t, const TrayIconEvent& e) {
    json p = {{"id", t.id}, {"rid", t.rid}, {"type", kind_text(e.kind)}};
    // Only clicks carry a button and state; Enter, Move and Leave send id, rid and type alone.
    if (e.kind == TrayIconEventKind::Click || e.kind == TrayIconEventKind::DoubleClick) {
        p["button"] = e.button == MouseButton::Left ? "Left" : e.button == MouseButton::Middle ? "Middle" : "Right";
        p["buttonState"] = e.state == MouseButtonState::Up ? "Up" : "Down";
    }
    return p;
}

std::shared_ptr<MenuNode> menu_arg(const InvokeCall& call) {
    json v = arg_value(call, "menu");
    // A null menu clears the tray's menu; any other value must be an unsigned id of a Menu-kind
    // resource held by the calling window.
    if (v.is_null()) return nullptr;
    if (!v.is_number_unsigned()) throw_invalid_arg(call, "menu", fmt::format("invalid type: {}, expected u64", json_unexpected(v)));
    auto m = call.app->resources().get_as<MenuNode>(v.get<std::uint64_t>(), call.window_label);
    if (m->kind != MenuNode::Kind::Menu) throw std::runtime_error("only a menu (kind Menu) can be a tray icon's menu");
    return m;
}

std::shared_ptr<PageTray> tray_arg(const InvokeCall& call) {
    return call.app->resources().get_as<PageTray>(arg_unsigned(call, "rid"), call.window_label);
}

}  // namespace

namespace {

// What the tray commands work on: the application and the menus they share
// with the menu commands.
struct TrayCommands {
    App& app;
    std::shared_ptr<PageMenus> menus;
};

void tray_not_supported(TrayCommands&, const InvokeCall& call) { throw NotSupported(call); }

const CommandHandlers<TrayCommands> tray_commands = {
    {"new",
     [](TrayCommands& c, const InvokeCall& call) {
         App& app = c.app;
         const std::shared_ptr<PageMenus>& menus = c.menus;
         auto id = arg_optional_text(call, "id");
         if (id && id->empty()) throw ArgError("a tray icon's id cannot be empty");
         // Ids are looked up per window, so two windows may use the same id.
         if (id && menus->tray_by_id(call.window_label, *id))
             throw std::runtime_error(fmt::format("a tray icon with the id `{}` already exists", shown(*id)));
         auto t = std::make_shared<PageTray>();
         t->owner = call.window_label;
         t->menus = menus;
         t->menu = menu_arg(call);
         TraySpec spec;
         spec.owned_icon = page_icon(call, arg_value(call, "icon"));
         spec.tooltip = arg_optional_text(call, "tooltip").value_or("");
         spec.title = arg_optional_text(call, "title").value_or("");
         spec.menu_on_left_click = arg_optional_bool(call, "menuOnLeftClick").value_or(true);
         // The rid is taken before the id is settled, because a tray given no id is named after
         // it: rid 7 gives id "7" and backend id "page-7".
         t->rid = app.resources().add(t, call.window_label, call.page_id);
         t->id = id.value_or(std::to_string(t->rid));
         spec.id = "page-" + t->id;
         if (t->menu) spec.menu = menus->render(*t->menu);
         // Weak references keep the backend's callbacks from holding the menus or the tray alive;
         // once either is gone, a callback does nothing.
         std::weak_ptr<PageMenus> weak_menus = menus;
         std::weak_ptr<PageTray> weak_tray = t;
         std::string owner = call.window_label;
         spec.on_menu = [weak_menus, owner](const std::string& entry) {
             if (auto m = weak_menus.lock()) m->clicked(entry, owner);
         };
         spec.on_icon = [weak_menus, weak_tray](const TrayIconEvent& e) {
             auto m = weak_menus.lock();
             auto t = weak_tray.lock();
             if (m && t) m->app().emit_to(t->owner, "tray-event", icon_event_payload(*t, e));
         };
         try {
             t->tray = app.run_on_main([&] { return app.backend().create_tray(spec); });
         } catch (...) {
             // When the backend tray cannot be made, the rid is dropped so that it names no tray,
             // and the error goes on to the page.
             app.resources().forget(t->rid);
             throw;
         }
         // The tray joins the menus only after the backend tray exists, so tray_by_id never finds
         // a tray that was never created.
         menus->add_tray(t);
         ordered_json out;
         out["rid"] = t->rid;
         out["id"] = t->id;
         call.resolve(out);
     }},
    {"get_by_id",
     [](TrayCommands& c, const InvokeCall& call) {
         auto t = c.menus->tray_by_id(call.window_label, arg_text(call, "id"));
         call.resolve(t ? json(t->rid) : json());
     }},
    {"remove_by_id",
     [](TrayCommands& c, const InvokeCall& call) {
         std::string id = arg_text(call, "id");
         auto t = c.menus->tray_by_id(call.window_label, id);
         if (!t) throw std::runtime_error(fmt::format("no tray icon has the id `{}`", shown(id)));
         // Closed through the resource table as the calling window, the same way
         // plugin:resources|close would close it.
         c.app.resources().close(t->rid, call.window_label);
         call.resolve(json());
     }},
    {"set_icon",
     [](TrayCommands&, const InvokeCall& call) {
         auto t = tray_arg(call);
         t->tray->set_icon(page_icon(call, arg_value(call, "icon")));
         call.resolve(json());
     }},
    {"set_menu",
     [](TrayCommands& c, const InvokeCall& call) {
         auto t = tray_arg(call);
         t->menu = menu_arg(call);
         // An empty item list takes the menu off the tray.
         t->tray->set_menu(t->menu ? c.menus->render(*t->menu) : std::vector<MenuItemSpec>{});
         call.resolve(json());
     }},
    {"set_tooltip",
     [](TrayCommands&, const InvokeCall& call) {
         auto t = tray_arg(call);
         t->tray->set_tooltip(arg_optional_text(call, "tooltip").value_or(""));
         call.resolve(json());
     }},
    {"set_title",
     [](TrayCommands&, const InvokeCall& call) {
         auto t = tray_arg(call);
         t->tray->set_title(arg_optional_text(call, "title").value_or(""));
         call.resolve(json());
     }},
    {"set_visible",
     [](TrayCommands&, const InvokeCall& call) {
         auto t = tray_arg(call);
         t->tray->set_visible(arg_bool(call, "visible"));
         call.resolve(json());
     }},
    {"set_show_menu_on_left_click",
     [](TrayCommands&, const InvokeCall& call) {
         auto t = tray_arg(call);
         t->tray->set_menu_on_left_click(arg_bool(call, "onLeft"));
         call.resolve(json());
     }},
    {"set_temp_dir_path",
     [](TrayCommands&, const InvokeCall& call) {
         // Icons travel to the tray host as pixels, so no folder is written
         // to; the path is only checked.
         tray_arg(call);
         // Only the tray's rid and, when a path is given, that it is absolute are checked; nothing
         // is stored.
         if (auto p = arg_optional_text(call, "path"); p && !std::filesystem::path(*p).is_absolute())
             throw ArgError(fmt::format("the path `{}` is not absolute", shown(*p)));
         call.resolve(json());
     }},
    {"set_icon_as_template", tray_not_supported},
    {"set_icon_with_as_template", tray_not_supported},
};

}  // namespace

bool TrayPlugin::invoke(const std::string& command, InvokeCall& call) {
    App& app = *call.app;
    auto* menu_plugin = dynamic_cast<MenuPlugin*>(app.plugin("menu"));
    // Without the menu plug-in no tray command is taken, because the trays share its menus.
    if (!menu_plugin) return false;
    auto handler = tray_commands.find(command);
    if (!handler) return false;
    // Icon arguments are decoded before the handler runs, and the handler gets a fresh context
    // built from the call's own app.
    run_with_icons_decoded(call, [menus = menu_plugin->menus(), handler](const InvokeCall& c) {
        TrayCommands context{*c.app, menus};
        handler(context, c);
    });
    return true;
}

}  // namespace korvo::fw

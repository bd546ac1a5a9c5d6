#include "tray/tray_menu.hpp"

#include "config/store_files.hpp"
#include "framework/log.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/store.hpp"
#include "tray/module_windows.hpp"

namespace korvo::tray {

namespace {

// The text of one item, through the menu state; skipped without a word when
// the state, the item or the lock is not there.
void set_item_text(fw::App& app, const std::string& id, const std::string& text) {
    auto state = app.try_state<TrayMenuState>();
    if (!state) return;
    std::lock_guard lk(state->m);
    if (state->tray) state->tray->set_item_text(id, text);
}

bool autostart_on(fw::App& app) {
    auto a = app.try_state<fw::AutostartPlugin>();
    if (!a) return false;
    try {
        return a->is_enabled();
    } catch (...) {
        return false;
    }
}

// A task: the entry is a file written with fsync (a registry value on
// Windows), not work for the event loop. One choice at a time, each asking
// the plug-in again.
void toggle_autostart(const fw::AppHandle& app) {
    static std::mutex one_at_a_time;
    auto a = app->try_state<fw::AutostartPlugin>();
    if (!a) return;
    std::lock_guard lk(one_at_a_time);
    bool on = autostart_on(*app);
    try {
        if (on) a->disable();
        else a->enable();
        return;  // the plug-in told the item (build_tray's listener)
    } catch (...) {
    }
    // The text follows what was asked for, whatever came of it.
    set_item_text(*app, "autostart", autostart_item_text(*app, !on));
}

// Starts a task for a menu choice. The menu's handler runs inside a C
// callback of the tray: a full queue is logged there, never thrown.
template <class F>
void spawn(const fw::AppHandle& app, const char* what, F f) {
    try {
        app->runtime().spawn([app, f = std::move(f)]() mutable { f(app); });
    } catch (const std::exception& e) {
        fw::log().warn("the tray could not start {}: {}", what, e.what());
    } catch (...) {
        fw::log().warn("the tray could not start {}", what);
    }
}

}  // namespace

std::string autostart_item_text(fw::App& app, bool on) {
    std::string text = app.platform().autostart_text();
    return on ? "\u2713 " + text : text;
}

std::vector<fw::MenuItemSpec> tray_menu(fw::App& app, bool autostart) {
    fw::MenuItemSpec shortcuts{"shortcuts", "Accesos directos"};
    for (const auto& m : module_table) shortcuts.children.push_back({m.item_id, m.label});
    fw::MenuItemSpec separator;
    separator.separator = true;
    return {
        {"panel", panel_text},
        {"sync_now", "\u27F3 Sincronizar ahora"},
        {"change_folder", "Cambiar carpeta de sync"},
        shortcuts,
        {"autostart", autostart_item_text(app, autostart)},
        separator,
        {"quit", "Salir"},
    };
}

void build_tray(const fw::AppHandle& app) {
    fw::TraySpec spec;
    spec.menu = tray_menu(*app, autostart_on(*app));
    if (app->context().window_icon) spec.icon = *app->context().window_icon;
    spec.menu_on_left_click = true;
    std::weak_ptr<fw::App> weak = app;
    spec.on_menu = [weak](const std::string& id) {
        if (auto a = weak.lock()) handle_tray_menu_event(a, id);
    };
    spec.on_icon = [weak](const fw::TrayIconEvent& e) {
        if (auto a = weak.lock()) handle_tray_icon_event(a, e);
    };
    auto state = std::make_shared<TrayMenuState>();
    app->manage(state);
    // A page that switches start with the session on or off shows in the item too.
    if (auto a = app->try_state<fw::AutostartPlugin>()) {
        a->on_change([weak](bool on) {
            if (auto self = weak.lock()) set_item_text(*self, "autostart", autostart_item_text(*self, on));
        });
    }
    auto tray = app->backend().create_tray(spec);
    std::lock_guard lk(state->m);
    state->tray = tray;
}

void handle_tray_menu_event(const fw::AppHandle& app, const std::string& id) {
    if (id == "quit") {
        app->exit(0);
    } else if (id == "panel") {
        show_panel(*app);
        set_item_text(*app, "panel", panel_shown_text);
    } else if (id == "sync_now") {
        spawn(app, "the sync request", sync_trigger_task);
    } else if (id == "autostart") {
        spawn(app, "the start-with-session switch", toggle_autostart);
    } else if (id == "change_folder") {
        spawn(app, "the folder choice", change_sync_folder_task);
    } else {
        for (const auto& row : module_table) {
            if (id != row.item_id) continue;
            std::string module = row.module, label = row.label;
            if (module == "tablero") {
                show_dashboard(*app);
                // Making a shortcut can wait on another program: not on the event loop.
                spawn(app, "the dashboard shortcut",
                      [module, label](fw::AppHandle a) { create_desktop_shortcut(*a, module, label); });
            } else {
                double w = row.width, h = row.height;
                spawn(app, "the module window", [module, label, w, h](fw::AppHandle a) {
                    open_module_task(std::move(a), module, label, w, h);
                });
            }
            return;
        }
    }
}

void handle_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event) {
    if (event.kind == fw::TrayIconEventKind::Click && event.button == fw::MouseButton::Left &&
        event.state == fw::MouseButtonState::Up)
        show_panel(*app);
}

void reset_panel_item(fw::App& app) { set_item_text(app, "panel", panel_text); }

void hide_panel(fw::App& app) {
    if (auto main = app.get_window("main")) main->hide();
    reset_panel_item(app);
}

void sync_trigger_task(fw::AppHandle app) {
    try {
        app->emit("sync-trigger", json(nullptr));
    } catch (...) {
    }
}

void change_sync_folder_task(fw::AppHandle app) {
    auto dialog = app->try_state<fw::DialogPlugin>();
    if (!dialog) return;
    auto chosen = dialog->pick_local_folder_blocking("Selecciona nueva carpeta a sincronizar");
    if (!chosen) return;
    auto store = fw::open_store(*app, config::sync_store_file);
    if (!store) return;
    store->set("sync_folder", *chosen);
    try {
        store->save();
    } catch (...) {
    }
}

void open_module_task(fw::AppHandle app, std::string module, std::string label, double width, double height) {
    open_module_window(app, module, label, width, height);
    create_desktop_shortcut(*app, module, label);
}

}  // namespace korvo::tray

/*
 * Builds the tray icon and its menu from a fixed table of module rows, and opens or re-shows a
 * module window by its "korvo_" label. The menu handler here acts on "quit" only. build_tray
 * registers TrayMenuState before the tray exists, so reset_panel_item does nothing until the tray
 * pointer is stored.
 */
#include "tray/tray.hpp"

#include "framework/plugins/autostart.hpp"
#include "framework/plugins/store.hpp"
#include "config/service.hpp"

namespace korvo::tray {

namespace {

struct ModuleEntry {
    const char* item_id;
    const char* label;
    const char* module;
    double width, height;
};

// Each row gives the submenu item id, its label, the module path used in the page address, and the
// window's width and height.
constexpr ModuleEntry module_table[] = {
    {"mod_mensajes", "Mensajes", "mensajes", 700, 500},
    {"mod_correo", "Correo", "correo", 700, 500},
    {"mod_calendario", "Calendario", "calendario", 750, 550},
    {"mod_tablero", "Tablero", "tablero", 750, 550},
};

void handle_tray_menu_event(const fw::AppHandle& app, const std::string& id) {
    if (id == "quit") app->exit(0);
}

}  // namespace

void build_tray(const fw::AppHandle& app) {
    bool autostart = false;
    if (auto a = app->try_state<fw::AutostartPlugin>()) {
        try {
            // When the plug-in is missing or throws, the item is shown as off.
            autostart = a->is_enabled();
        } catch (...) {
        }
    }
    fw::TraySpec spec;
    if (app->context().window_icon) spec.icon = *app->context().window_icon;
    fw::MenuItemSpec shortcuts{"shortcuts", "Accesos directos"};
    for (const auto& m : module_table) shortcuts.children.push_back({m.item_id, m.label});
    spec.menu = {
        {"panel", "\u25B6 Panel"},
        {"sync_now", "\u27F3 Sincronizar ahora"},
        {"change_folder", "Cambiar carpeta de sync"},
        shortcuts,
        {"autostart", autostart ? "\u2713 Iniciar con Windows" : "Iniciar con Windows"},
        {"", "", true, true},
        {"quit", "Salir"},
    };
    std::weak_ptr<fw::App> weak = app;
    // The callback holds only a weak pointer, so it does nothing once the app is gone.
    spec.on_menu = [weak](const std::string& id) {
        if (auto a = weak.lock()) handle_tray_menu_event(a, id);
    };
    auto state = std::make_shared<TrayMenuState>();
    app->manage(state);
    auto tray = app->backend().create_tray(spec);
    // The tray is stored under the lock that reset_panel_item takes, so that call finds either no
    // tray or this one.
    std::lock_guard lk(state->m);
    state->tray = tray;
}

void reset_panel_item(fw::App& app) {
    auto state = app.try_state<TrayMenuState>();
    if (!state) return;
    std::lock_guard lk(state->m);
    if (state->tray) state->tray->set_item_text("panel", "\u25B6 Panel");
}

std::string stored_token_value(fw::App& app) { return fw::store_text(app, "korvo-auth.json", "token").value_or(""); }

void open_module_window(const fw::AppHandle& app, const std::string& module, const std::string& title, double width,
                        double height) {
    std::string label = "korvo_" + module;
    // A window that is already open is shown again, not made a second time.
    if (auto w = app->get_window(label)) {
        w->show();
        w->set_focus();
        w->unminimize();
        return;
    }
    std::string token = stored_token_value(*app);
    fw::WindowSpec spec;
    spec.label = label;
    spec.url = config::service_base_url(*app) + "/" + module + "?standalone=true&token=" + token;
    spec.title = "Korvo - " + title;
    spec.width = width;
    spec.height = height;
    spec.min_width = 600;
    spec.min_height = 400;
    spec.center = true;
    // A failed creation is dropped and nothing opens.
    try {
        app->create_window(spec);
    } catch (...) {
    }
}

}  // namespace korvo::tray

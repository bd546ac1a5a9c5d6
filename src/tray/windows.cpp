// The panel, the dashboard and the module windows.
#include "config/service.hpp"
#include "net/url.hpp"
#include "tray/tray.hpp"

namespace korvo::tray {

std::optional<json> stored_token_value(std::shared_ptr<fw::Store> store) {
    if (!store) return std::nullopt;
    auto v = store->get("token");
    store.reset();
    return v;
}

std::optional<std::string> json_string_value(json value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::string stored_token(fw::App& app) {
    auto value = stored_token_value(fw::open_store(app, "korvo-auth.json"));
    if (!value) return "";
    return json_string_value(std::move(*value)).value_or("");
}

// The module name goes in as it is: the window-label rule has already kept
// it to letters, digits, '-', '/', ':' and '_'. The token is encoded so that
// it stays the value of "token".
std::string module_page_url(const std::string& base_url, const std::string& module, const std::string& token) {
    return base_url + "/" + module + "?standalone=true&token=" + net::percent_encode(token);
}

std::string dashboard_url(const std::string& base_url, const std::string& token) {
    return base_url + "/tablero?standalone=true&token=" + net::percent_encode(token);
}

void show_panel(fw::App& app) {
    auto main = app.get_window("main");
    if (!main) return;
    main->navigate(config::service_base_url(app) + "/inicio");
    main->show();
    main->set_focus();
    main->unminimize();
}

void show_dashboard(fw::App& app) {
    auto main = app.get_window("main");
    if (!main) return;
    main->navigate(dashboard_url(config::service_base_url(app), stored_token(app)));
    main->show();
    main->set_focus();
}

void open_module_window(const fw::AppHandle& app, const std::string& module, const std::string& label, double width,
                        double height) {
    std::string window_label = "korvo_" + module;
    if (auto w = app->get_window(window_label)) {
        w->show();
        w->set_focus();
        w->unminimize();
        return;
    }
    fw::WindowSpec spec;
    spec.label = window_label;
    spec.url = module_page_url(config::service_base_url(*app), module, stored_token(*app));
    spec.title = "Korvo - " + label;
    spec.width = width;
    spec.height = height;
    spec.min_width = 600;
    spec.min_height = 400;
    spec.resizable = true;
    spec.decorations = true;
    spec.center = true;
    try {
        app->create_window(spec);
    } catch (...) {
        // A refused label or one already taken: nothing opens, the next try
        // starts over.
    }
}

void create_desktop_shortcut(fw::App& app, const std::string& module, const std::string& label) {
    auto& platform = app.platform();
    std::filesystem::path desktop = platform.desktop_dir();
    std::filesystem::path program = platform.exe_path();
    // Without either there is nowhere sound to put it, or nothing to start.
    if (desktop.empty() || program.empty()) return;
    auto file = desktop / platform.shortcut_file_name(label);
    std::error_code ec;
    auto st = std::filesystem::status(file, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) return;  // whatever is there stays
    try {
        platform.create_shortcut({file, program, module, label});
    } catch (...) {
    }
}

}  // namespace korvo::tray

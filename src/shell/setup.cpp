/*
 * Starts the program's long-lived activities after the tray is built, and turns a window's close
 * request into a hide so the application keeps running.
 */
#include <thread>

#include "framework/log.hpp"
#include "shell/loopback.hpp"
#include "shell/shell.hpp"
#include "tray/tray_menu.hpp"

namespace korvo::shell {

void setup_app(const fw::AppHandle& app) {
    tray::build_tray(app);
    // A detached thread rather than a runtime task, because the endpoint's serve() blocks for as
    // long as the server runs.
    std::thread([app] { run_loopback_endpoint(app); }).detach();
    app->runtime().spawn([app] { run_sync_loop(app); });
    app->runtime().spawn([app] { run_update_flow(app); });
}

void handle_window_event(fw::App& app, fw::Window& window, fw::WindowEvent& event) {
    if (event.kind != fw::WindowEventKind::CloseRequested) return;
    if (!window.hide()) fw::fatal("failed to hide window " + window.label());
    // The window is kept and stays hidden until something shows it again; a failed hide ends the
    // program before this step.
    event.prevent_close();
    tray::reset_panel_item(app);
}

void show_main_window(fw::App& app) {
    auto main = app.get_window("main");
    // A missing "main" window is left alone without error.
    if (!main) return;
    main->show();
    main->set_focus();
}

}  // namespace korvo::shell

// The main window and the finished-login commands.
#include "commands/commands.hpp"
#include "config/store_files.hpp"
#include "framework/app.hpp"
#include "framework/plugins/store.hpp"
#include "tray/tray_menu.hpp"

namespace korvo::commands {

namespace {

// Stores the token, hides the tray panel and emits check-sync-folder. A failed save or emit is
// swallowed, so the page always gets true.
void logged_in(fw::InvokeCall& call) {
    std::string token = fw::arg_text(call, "token");
    fw::App& app = *call.app;
    if (auto store = fw::open_store(app, config::auth_store_file)) {
        store->set("token", token);
        try {
            store->save();
        } catch (const std::exception&) {
        }
    }
    tray::hide_panel(app);
    try {
        app.emit("check-sync-folder", json(nullptr));
    } catch (const std::exception&) {
    }
    call.resolve(json(true));
}

// Resolves false when there is no window named main; otherwise shows, focuses and unminimizes it,
// then resolves true.
void open_main_window(fw::InvokeCall& call) {
    auto main = call.app->get_window("main");
    if (!main) return call.resolve(json(false));
    main->show();
    main->set_focus();
    main->unminimize();
    call.resolve(json(true));
}

// Hides through tray::hide_panel rather than through the window itself, and only when a main
// window exists.
void hide_main_window(fw::InvokeCall& call) {
    auto main = call.app->get_window("main");
    if (!main) return call.resolve(json(false));
    tray::hide_panel(*call.app);
    call.resolve(json(true));
}

}  // namespace

std::vector<Command> app_commands() {
    return {{"logged_in", logged_in}, {"open_main_window", open_main_window}, {"hide_main_window", hide_main_window}};
}

}  // namespace korvo::commands

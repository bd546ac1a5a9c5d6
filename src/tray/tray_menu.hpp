#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "framework/app.hpp"

namespace korvo::tray {

// One row of the shortcuts submenu.
struct ModuleEntry {
    const char* item_id;
    const char* label;
    const char* module;
    double width, height;
};

inline constexpr ModuleEntry module_table[] = {
    {"mod_mensajes", "Mensajes", "mensajes", 700, 500},
    {"mod_correo", "Correo", "correo", 700, 500},
    {"mod_calendario", "Calendario", "calendario", 750, 550},
    {"mod_tablero", "Tablero", "tablero", 750, 550},
};

inline constexpr const char* panel_text = "\u25B6 Panel";
inline constexpr const char* panel_shown_text = "\u23F9 Panel";

// The tray menu after set-up: the item texts that change later are reached
// through it.
struct TrayMenuState {
    std::mutex m;
    std::shared_ptr<fw::Tray> tray;
};

// The menu as built at set-up, with the start-with-session item on or off.
std::vector<fw::MenuItemSpec> tray_menu(fw::App& app, bool autostart_on);
// The start-with-session item's text: the platform's, with "✓ " when on.
std::string autostart_item_text(fw::App& app, bool on);

// Builds the tray icon and its menu and registers TrayMenuState. Throws
// std::runtime_error when the tray cannot be built.
void build_tray(const fw::AppHandle& app);

// The tray's handlers (main thread).
void handle_tray_menu_event(const fw::AppHandle& app, const std::string& id);
void handle_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);

// Sets the panel item's text back to "▶ Panel"; never fails.
void reset_panel_item(fw::App& app);
// Hides the panel (the main window, when there is one) and sets the panel
// item back to "▶ Panel", as closing the window does: the item says
// "⏹ Panel" only while the panel it showed is still up.
void hide_panel(fw::App& app);

// The tray's tasks.
void sync_trigger_task(fw::AppHandle app);
void change_sync_folder_task(fw::AppHandle app);
void open_module_task(fw::AppHandle app, std::string module, std::string label, double width, double height);

}  // namespace korvo::tray

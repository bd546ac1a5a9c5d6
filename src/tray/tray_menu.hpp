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

// Loads the start page in "main" and brings it to the front; nothing when
// there is no "main". Failures are dropped.
void show_panel(fw::App& app);

// Navigates "main" to the dashboard with the stored token, shows and
// focuses it (a minimised window stays minimised); nothing when there is no
// "main".
void show_dashboard(fw::App& app);

// Opens the module window "korvo_{module}", or shows it again when it exists.
// Failures are dropped.
void open_module_window(const fw::AppHandle& app, const std::string& module, const std::string& label, double width,
                        double height);

// Makes the desktop shortcut "Korvo {label}" that starts the program on
// `module`, once: an existing file of that name is left alone. Nothing is
// made when the desktop folder or the program file is unknown. Failures are
// dropped.
void create_desktop_shortcut(fw::App& app, const std::string& module, const std::string& label);

// The tray's tasks.
void sync_trigger_task(fw::AppHandle app);
void change_sync_folder_task(fw::AppHandle app);
void open_module_task(fw::AppHandle app, std::string module, std::string label, double width, double height);

// The stored token for page addresses: the empty text when the store cannot
// be opened, holds no token or holds a token that is not a string.
std::string stored_token(fw::App& app);

// Page addresses with the token as one query component.
std::string module_page_url(const std::string& base_url, const std::string& module, const std::string& token);
std::string dashboard_url(const std::string& base_url, const std::string& token);

}  // namespace korvo::tray

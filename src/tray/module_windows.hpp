#pragma once
#include <cstddef>
#include <string>

#include "framework/app.hpp"

namespace korvo::tray {

// The windows the tray and the loopback endpoint open: the panel "main", the
// module windows, and the desktop shortcuts that start the program on a module.

// Loads the start page in "main" and brings it to the front; nothing when
// there is no "main". Failures are dropped.
void show_panel(fw::App& app);

// Navigates "main" to the dashboard with the stored token, shows and
// focuses it (a minimised window stays minimised); nothing when there is no
// "main".
void show_dashboard(fw::App& app);

// The most module windows open at once (shown or hidden); a module that
// would be one more opens nothing.
inline constexpr std::size_t max_module_windows = 8;

// Opens the module window "korvo_{module}", or shows it again when it exists,
// on the main thread, and waits for it. Nothing opens while
// max_module_windows are open. Failures are dropped.
void open_module_window(const fw::AppHandle& app, const std::string& module, const std::string& label, double width,
                        double height);
// The same, handed to the main thread and not waited for.
void post_module_window(const fw::AppHandle& app, const std::string& module, const std::string& label, double width,
                        double height);

// Makes the desktop shortcut "Korvo {label}" that starts the program on
// `module`, once: an existing file of that name is left alone. Nothing is
// made when the desktop folder or the program file is unknown. Failures are
// dropped.
void create_desktop_shortcut(fw::App& app, const std::string& module, const std::string& label);

// The stored token for page addresses: the empty text when the store cannot
// be opened, holds no token or holds a token that is not a string.
std::string stored_token(fw::App& app);

// Page addresses with the token as one query component.
std::string module_page_url(const std::string& base_url, const std::string& module, const std::string& token);
std::string dashboard_url(const std::string& base_url, const std::string& token);

}  // namespace korvo::tray

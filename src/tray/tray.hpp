#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "framework/app.hpp"

namespace korvo::tray {

// The tray menu after set-up: the item texts that change later are reached
// through it.
struct TrayMenuState {
    std::mutex m;
    std::shared_ptr<fw::Tray> tray;
};

// Builds the tray icon and its menu and registers TrayMenuState. Throws
// std::runtime_error when the tray cannot be built.
void build_tray(const fw::AppHandle& app);

// Sets the panel item's text back to "▶ Panel"; never fails.
void reset_panel_item(fw::App& app);

// Opens the module window "korvo_{module}", or shows it again when it exists.
// Failures are dropped.
void open_module_window(const fw::AppHandle& app, const std::string& module, const std::string& title, double width,
                        double height);

// The stored token for page addresses: the empty text when there is none.
std::string stored_token_value(fw::App& app);

}  // namespace korvo::tray

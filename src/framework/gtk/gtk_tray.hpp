#pragma once
#include <functional>
#include <memory>

#include "framework/gtk/gtk_menus.hpp"
#include "framework/window.hpp"

namespace korvo::fw::gtk {

// Runs `fn` on the GTK main context (at once when called there).
void invoke_main(std::function<void()> fn);

// A tray icon for this desktop: a StatusNotifierItem with a dbusmenu where a
// watcher runs, an XEmbed status icon where none does, and no icon at all
// (but a working program) where the desktop has neither. Main thread.
std::shared_ptr<Tray> make_tray(const TraySpec& spec);

}  // namespace korvo::fw::gtk

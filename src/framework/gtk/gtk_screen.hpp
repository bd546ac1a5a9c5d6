#pragma once
// What GTK knows of windows and monitors, in physical pixels.
#include <gtk/gtk.h>

#include <optional>
#include <vector>

#include "framework/window.hpp"

namespace korvo::fw::gtk {

WindowState read_window_state(GtkWindow* window, GtkWidget* view);
std::vector<Monitor> read_monitors();
std::optional<Monitor> read_primary_monitor();
std::optional<Monitor> read_window_monitor(GtkWindow* window);
std::optional<Point> read_cursor_position();

}  // namespace korvo::fw::gtk

#pragma once
#include <memory>

#include "framework/backend.hpp"

namespace korvo::fw::gtk {

// The real backend: GTK 3 windows with WebKitGTK web views, a StatusNotifierItem
// tray, libnotify notifications and GTK dialogs. Ends the process with a clear
// message (exit code 101) when no display can be opened.
std::shared_ptr<Backend> make_backend();

}  // namespace korvo::fw::gtk

#pragma once
// The page-facing dialogs on GTK (main thread only).
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/backend.hpp"

namespace korvo::fw::gtk {

// `parent`: the window the dialog is modal for, or null.
std::optional<std::vector<std::string>> run_file_dialog(const FileDialogSpec& spec, GtkWindow* parent);
std::string run_message_dialog(const MessageSpec& spec, GtkWindow* parent);

}  // namespace korvo::fw::gtk

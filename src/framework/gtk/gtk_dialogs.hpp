#pragma once
// The page-facing dialogs on GTK (main thread only).
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.hpp"

namespace korvo::fw::gtk {

std::optional<std::vector<std::string>> run_file_dialog(const FileDialogSpec& spec);
std::string run_message_dialog(const MessageSpec& spec);

}  // namespace korvo::fw::gtk

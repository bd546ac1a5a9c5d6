#pragma once
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace korvo::sync {

// Writes "sync_folder" of the sync store (config/store_files.hpp) and saves at once; a store that cannot be opened or
// saved is left as it is (the automatic save tries again).
void store_sync_folder(fw::App& app, const std::string& text);

// Whether a stored "sync_folder" names a folder the user chose, as the
// browser login asks: not missing, not empty and not "skipped".
bool sync_folder_chosen(const std::optional<std::string>& stored);

}  // namespace korvo::sync

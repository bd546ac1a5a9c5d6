#pragma once
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace korvo::sync {

// The sync store: "sync_folder" (the folder the periodic sync uploads, or
// "skipped") and "folders" (the watched folders).
inline constexpr const char* sync_store_file = "korvo-sync.json";
inline constexpr const char* auth_store_file = "korvo-auth.json";

// Writes "sync_folder" and saves at once; a store that cannot be opened or
// saved is left as it is (the automatic save tries again).
void store_sync_folder(fw::App& app, const std::string& text);

// Whether a stored "sync_folder" names a folder the user chose, as the
// browser login asks: not missing, not empty and not "skipped".
bool sync_folder_chosen(const std::optional<std::string>& stored);

}  // namespace korvo::sync

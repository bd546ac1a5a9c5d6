#pragma once
#include <optional>
#include <string>

namespace korvo::fw {
class App;
}

namespace korvo::config {

// The application's store files, opened by these bare names in its data
// folder; the service's pages open them by the same names.
// The login: "token", "refresh_token" and "user".
inline constexpr const char* auth_store_file = "korvo-auth.json";
// The synchronisation: "sync_folder" (the folder the periodic sync uploads,
// or "skipped") and "folders" (the watched folders).
inline constexpr const char* sync_store_file = "korvo-sync.json";

// The saved login token: the text under "token" in the login store when it
// is a JSON string (the empty one included); none when it is anything else,
// missing, or the store cannot be opened.
std::optional<std::string> saved_token(fw::App& app);

}  // namespace korvo::config

#pragma once
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "sync/engine.hpp"

namespace korvo::commands {

// Writes the engine's folder list under "folders" of the sync store and saves
// at once; the caller holds the engine lock. Answers the reason of a failure
// (the store cannot be opened or written), none on success.
std::optional<std::string> save_sync_folders(fw::App& app, sync::SyncEngine& engine);

}  // namespace korvo::commands

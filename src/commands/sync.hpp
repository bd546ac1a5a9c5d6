#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/plugin.hpp"
#include "sync/engine.hpp"

namespace korvo::commands {

// Writes the engine's folder list under "folders" of the sync store and saves
// at once; the caller holds the engine lock. Answers the reason of a failure
// (the store cannot be opened or written), none on success.
std::optional<std::string> save_sync_folders(fw::App& app, sync::SyncEngine& engine);

// The folder list is written this long after a change, once for all the
// changes made meanwhile (10,000 adds write it a few times, not 10,000).
inline constexpr std::chrono::milliseconds folder_list_save_delay{500};

// Makes a save of the folder list due on the runtime's timers (written at
// once when no timer can be set); the caller holds the engine lock.
void save_sync_folders_soon(const fw::AppHandle& app, sync::SharedEngine& shared);
// Writes the folder list now when a change is not written yet (at stop, at
// exit, and for tests that read the file). Answers as save_sync_folders.
std::optional<std::string> flush_sync_folders(fw::App& app);

// Writes a folder list still due when the program exits.
std::shared_ptr<fw::Plugin> sync_folders_plugin();

}  // namespace korvo::commands

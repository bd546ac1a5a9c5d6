#pragma once
// The records of watched-folder synchronisation and their JSON forms.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/json.hpp"

namespace korvo::sync {

// One folder the pages added for watching.
struct SyncFolder {
    std::string id;  // a random UUID, 36 lower-case characters
    std::string local_path;
    std::optional<std::string> remote_folder_id;
    bool enabled = true;
    std::optional<std::string> last_sync;
};

struct SyncStatus {
    bool running = false;
    std::vector<SyncFolder> folders;
    std::uint64_t pending_files = 0;
    std::optional<std::string> last_sync;
    std::optional<std::string> error;
};

// One change the watcher reported.
struct FileChange {
    std::string path;  // as text, U+FFFD for every sequence that is not valid UTF-8
    std::string kind;  // "created", "modified" or "deleted"
    std::string timestamp;
    // The file system's own path, which `path` may not name when the name
    // is not valid UTF-8; empty: the path of the text. Not part of the record's JSON.
    std::filesystem::path native;
    // The service folder of the file's upload ("PC/{watched folder}/..."),
    // as its watched folder gave it when the change was reported; empty:
    // found when the change is handled. Not part of the record's JSON.
    std::string store_folder;
};

// The direct forms: keys in declared order, compact.
ordered_json to_json(const SyncFolder& f);
ordered_json to_json(const SyncStatus& s);
ordered_json to_json(const FileChange& c);
ordered_json to_json(const std::vector<SyncFolder>& folders);
ordered_json to_json(const std::vector<FileChange>& changes);
std::string write_sync_folder_json(const SyncFolder& f);
std::string write_sync_status_json(const SyncStatus& s);
std::string write_file_change_json(const FileChange& c);

// The value form stored under "folders": a generic object, keys sorted.
json sync_folder_to_value(const SyncFolder& f);

// RFC 3339 in UTC: the shortest of 3, 6 or 9 fraction digits that shows the
// sub-second part exactly (none when it is zero), then "+00:00".
std::string time_to_rfc3339(std::chrono::system_clock::time_point t);
std::string utc_now_rfc3339();

}  // namespace korvo::sync

#pragma once
// What a watched folder holds, taken when it starts being watched and set
// against its rows on disk.
#include <filesystem>
#include <utility>
#include <vector>

#include "sync/record_db.hpp"
#include "sync/watch_record.hpp"

namespace korvo::sync {

struct FolderStock {
    std::filesystem::path root;
    // What the record holds of the folder's files: the facts of what went up.
    std::vector<std::pair<std::filesystem::path, WatchRecord::Facts>> record;
    // The files that go up: those that differ from their rows, have none
    // while the folder has rows, or whose change was not confirmed.
    std::vector<std::filesystem::path> to_upload;
    // A first record (the folder had no rows), and the time its walk began.
    bool fresh = false;
    std::int64_t began_ns = 0;
};

// `file`'s path below `root`, for its row; none when it is not below it.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& root, const std::filesystem::path& file);

// Walks `root` (the files the watched road takes) and sets what it finds
// against the folder's rows in `db`. A folder with no rows (or no database)
// is recorded as it stands and nothing goes up; rows of files that are gone
// are removed.
FolderStock take_stock(const std::filesystem::path& root, RecordDatabase* db);

}  // namespace korvo::sync

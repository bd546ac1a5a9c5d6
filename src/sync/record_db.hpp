#pragma once
// The watch record on disk: what went up from each watched folder, one row
// per file, in an SQLite database (WAL journal) in the data folder. It is
// written in small transactions as uploads are confirmed and files go, and
// read when a folder starts being watched, so what changed while the
// program was not running, or was reported and not confirmed, still goes up.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/watch_record.hpp"

struct sqlite3;

namespace korvo::sync {

class RecordDatabase {
public:
    // One file's row: its path below the watched folder, its facts and
    // whether its last change went up.
    struct Row {
        std::filesystem::path below;
        WatchRecord::Facts facts;
        bool uploaded = true;
    };

    // Opens `file`, made when missing. A file that is no database, or whose
    // database cannot be read, is moved aside as "{name}.corrupt-{UTC time}"
    // with a line and an empty one takes its place. Throws std::runtime_error
    // when no database can be opened there at all.
    static std::shared_ptr<RecordDatabase> open(const std::filesystem::path& file);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase&) = delete;
    RecordDatabase& operator=(const RecordDatabase&) = delete;

    // The rows of `root`; none when the folder was never recorded.
    std::optional<std::vector<Row>> rows_of(const std::filesystem::path& root);
    // Part of the first record of `root`, as it stands: a row for each file
    // that has none yet (a confirmation written meanwhile stays), in one
    // transaction. The folder counts as recorded once `last` is.
    void record_fresh(const std::filesystem::path& root, const std::vector<Row>& rows, bool last);
    // An upload confirmed: the file's row with its facts, gone up.
    void confirm(const std::filesystem::path& root, const std::filesystem::path& below, const WatchRecord::Facts& facts);
    // Files reported and about to go up: not gone up until confirmed.
    void mark_pending(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& root_and_below);
    // Each of `below` (a file) and every file below it (a folder) are gone,
    // in one transaction; an empty path stands for the folder itself.
    void erase(const std::filesystem::path& root, const std::vector<std::filesystem::path>& below);
    // A folder that is no longer watched: its rows go.
    void forget_root(const std::filesystem::path& root);

    const std::filesystem::path& file() const { return file_; }

private:
    RecordDatabase(std::filesystem::path file, sqlite3* db) : file_(std::move(file)), db_(db) {}
    std::filesystem::path file_;
    std::mutex m_;
    sqlite3* db_;
};

// Rows of a first record written per transaction: a large folder never
// holds the database (and the confirmations behind it) for long.
inline constexpr std::size_t fresh_rows_per_transaction = 5000;

// The database's name in the data folder.
inline constexpr const char* record_database_name = "korvo-watch-record.sqlite3";

}  // namespace korvo::sync

/*
 * Keeps the watch record in SQLite. open_checked opens the file and applies the schema, and open
 * moves a damaged file aside and tries once more. Each public method takes m_ and runs its
 * statements in one immediate transaction through Statement and transaction. Paths are stored as
 * blobs of their native bytes, so any name round-trips. Write failures print a line and are
 * swallowed, and a failed read returns nullopt. Statement throws runtime_error when prepare or
 * step fails, which transaction turns into a rollback.
 */
#include "sync/record_db.hpp"

#include <sqlite3.h>

#include <ctime>
#include <stdexcept>
#include <system_error>

#include "base/sys.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

namespace {

// Runs on every open. The last SELECT reads from files, so a file SQLite cannot read as a database
// fails here, at open, and is moved aside.
const char* const schema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS folders(root BLOB PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS files(root BLOB NOT NULL, path BLOB NOT NULL, size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " uploaded INTEGER NOT NULL, PRIMARY KEY(root, path)) WITHOUT ROWID;"
    "SELECT count(*) FROM (SELECT 1 FROM files LIMIT 1);";

// A path's bytes as they are kept: the system's own form, so a name that is
// no valid text is kept as it is.
struct Blob {
    const void* data;
    int size;
};
// The size is in bytes, not characters: a 3-character path is 3 * sizeof(value_type) bytes.
Blob blob_of(const fs::path& p) {
    return {p.native().data(), static_cast<int>(p.native().size() * sizeof(fs::path::value_type))};
}
// The inverse of blob_of: the byte count is divided by the character size to get the character
// count.
fs::path path_of(const void* data, int size) {
    const auto* chars = static_cast<const fs::path::value_type*>(data);
    return fs::path(fs::path::string_type(chars, chars + size / sizeof(fs::path::value_type)));
}

// A prepared statement, finalised when it goes.
class Statement {
public:
    // A prepare failure throws with the connection's error text.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& bind(int i, const fs::path& p) {
        auto b = blob_of(p);
        // SQLITE_TRANSIENT makes SQLite copy the bytes. erase binds paths built as temporaries,
        // which are gone before the statement steps.
        sqlite3_bind_blob(s_, i, b.data, b.size, SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // One step: true while a row is there.
    bool step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        // Any result other than a row or done throws, including busy once the busy timeout has run
        // out.
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        return false;
    }
    // For statements whose rows are not wanted. Reset and clear_bindings let the same Statement be
    // bound again in a loop, as record_fresh, mark_pending and erase do.
    void run() {
        step();
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt* get() { return s_; }

private:
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

// sqlite3_exec runs every statement in `sql`, as the schema needs. Its error string belongs to
// SQLite and is freed once copied.
void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

// One transaction: committed when `fn` returns, rolled back when it throws.
template <class F>
void transaction(sqlite3* db, F&& fn) {
    // IMMEDIATE takes the write lock at the start, so contention with another connection waits at
    // BEGIN, within the busy timeout, rather than failing halfway.
    exec(db, "BEGIN IMMEDIATE");
    try {
        fn();
        exec(db, "COMMIT");
    } catch (...) {
        // The rollback's own result is ignored; the original exception goes on.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Opens and checks the database at `file`; the error's text when it is no
// readable database.
sqlite3* open_checked(const fs::path& file, std::string& error) {
    sqlite3* db = nullptr;
    const std::string name = base::sys::utf8_text(file);  // SQLite takes UTF-8 names
    // NOMUTEX leaves the connection without locking of its own. Every method that uses it holds m_
    // first.
    if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // A handle can come back even on failure and must still be closed; a null handle means
        // allocation failed.
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    // A second start on the same data folder waits for the first's writes.
    sqlite3_busy_timeout(db, 5000);
    try {
        // A file that is no database, or is damaged, fails here. The error is reported and the
        // handle closed, so open moves the file aside.
        exec(db, schema);
    } catch (const std::exception& e) {
        error = e.what();
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

void print_failure(const char* what, const std::exception& e) {
    print_line(std::string("WATCH RECORD NOT WRITTEN (") + what + "): " + e.what());
}

// The bound of the paths below `below`: they sort after "below/" and
// before "below0" ("0" follows "/").
fs::path::string_type with_separator(const fs::path& below, fs::path::value_type last) {
    fs::path::string_type s = below.native();
    s.push_back(last);
    return s;
}

}  // namespace

std::shared_ptr<RecordDatabase> RecordDatabase::open(const fs::path& file) {
    std::string error;
    sqlite3* db = open_checked(file, error);
    if (!db) {
        std::error_code ec;
        // When nothing is at `file`, or its status cannot be read, there is nothing to move aside,
        // and the open error is thrown as it is.
        if (!fs::exists(fs::symlink_status(file, ec))) throw std::runtime_error(error);
        // Kept for whoever wants to look into it, with its journal beside
        // it under the name SQLite gives a journal; an empty one takes its place.
        const std::string base = file.filename().string() + ".corrupt-" +
                                 base::sys::utc_time_text(std::time(nullptr), "%Y%m%dT%H%M%SZ");
        fs::path aside = file.parent_path() / base;
        // When the name is taken, "-2", "-3" and so on are appended until a free name is found.
        for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n)
            aside = file.parent_path() / (base + "-" + std::to_string(n));
        fs::rename(file, aside, ec);
        // The thrown text carries both the open error and the rename error.
        if (ec) throw std::runtime_error(error + "; it could not be moved aside: " + ec.message());
        std::error_code ignored;
        // Best effort: the WAL file follows under "{aside}-wal", and the shared-memory file is
        // removed. Either may be missing, so their errors are ignored.
        fs::rename(fs::path(file.native() + fs::path("-wal").native()), fs::path(aside.native() + fs::path("-wal").native()),
                   ignored);
        fs::remove(fs::path(file.native() + fs::path("-shm").native()), ignored);
        print_line("WATCH RECORD DAMAGED (" + error + "): moved aside as " + path_text(aside.filename()) +
                   "; the watched folders are recorded afresh");
        // This opens a fresh database where the damaged one was; a failure now throws.
        db = open_checked(file, error);
        if (!db) throw std::runtime_error(error);
    }
    // The constructor is private, so make_shared cannot be used.
    return std::shared_ptr<RecordDatabase>(new RecordDatabase(file, db));
}

RecordDatabase::~RecordDatabase() { sqlite3_close(db_); }

std::optional<std::vector<RecordDatabase::Row>> RecordDatabase::rows_of(const fs::path& root) {
    std::lock_guard lk(m_);
    try {
        Statement known(db_, "SELECT 1 FROM folders WHERE root = ?");
        known.bind(1, root);
        // A root that is missing from folders has no complete first record, because record_fresh
        // marks it only with `last`. Its partial rows are not returned, so the folder is taken as
        // it stands.
        if (!known.step()) return std::nullopt;
        std::vector<Row> rows;
        Statement s(db_, "SELECT path, size, mtime, ctime, device, inode, uploaded FROM files WHERE root = ?");
        s.bind(1, root);
        while (s.step()) {
            auto* st = s.get();
            Row r;
            r.below = path_of(sqlite3_column_blob(st, 0), sqlite3_column_bytes(st, 0));
            // Unsigned values are stored as int64 and cast back, so values above INT64_MAX
            // round-trip bit for bit.
            r.facts.length = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
            r.facts.mtime_ns = sqlite3_column_int64(st, 2);
            r.facts.ctime_ns = sqlite3_column_int64(st, 3);
            r.facts.id.device = static_cast<std::uint64_t>(sqlite3_column_int64(st, 4));
            r.facts.id.inode = static_cast<std::uint64_t>(sqlite3_column_int64(st, 5));
            r.uploaded = sqlite3_column_int(st, 6) != 0;
            rows.push_back(std::move(r));
        }
        return rows;
    } catch (const std::exception& e) {
        // Unreadable rows: the folder is taken as it stands.
        print_line("WATCH RECORD NOT READ: " + std::string(e.what()));
        return std::nullopt;
    }
}

namespace {
// A confirmed upload overwrites every column of an existing row.
const char* const upsert_sql =
    "INSERT INTO files(root, path, size, mtime, ctime, device, inode, uploaded) VALUES(?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(root, path) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, ctime = excluded.ctime,"
    " device = excluded.device, inode = excluded.inode, uploaded = excluded.uploaded";
// OR IGNORE keeps any row already there, so a confirmation written between batches of the first
// record is not replaced by older facts.
const char* const fresh_sql =
    "INSERT OR IGNORE INTO files(root, path, size, mtime, ctime, device, inode, uploaded) VALUES(?, ?, ?, ?, ?, ?, ?, ?)";

// Binds all eight parameters in the column order that both upsert_sql and fresh_sql use.
void bind_row(Statement& s, const fs::path& root, const fs::path& below, const WatchRecord::Facts& f, bool uploaded) {
    s.bind(1, root).bind(2, below);
    s.bind(3, static_cast<std::int64_t>(f.length)).bind(4, f.mtime_ns).bind(5, f.ctime_ns);
    s.bind(6, static_cast<std::int64_t>(f.id.device)).bind(7, static_cast<std::int64_t>(f.id.inode));
    s.bind(8, std::int64_t{uploaded ? 1 : 0});
}
}  // namespace

// Called once per batch of rows. Only the batch with `last` marks the folder, so a run stopped
// midway leaves it unrecorded, and rows_of gives nullopt next time. A failed batch is printed and
// dropped whole.
void RecordDatabase::record_fresh(const fs::path& root, const std::vector<Row>& rows, bool last) {
    std::lock_guard lk(m_);
    try {
        transaction(db_, [&] {
            Statement s(db_, fresh_sql);
            for (const auto& r : rows) {
                bind_row(s, root, r.below, r.facts, r.uploaded);
                s.run();
            }
            if (last) {
                Statement mark(db_, "INSERT OR IGNORE INTO folders(root) VALUES(?)");
                mark.bind(1, root);
                mark.run();
            }
        });
    } catch (const std::exception& e) {
        print_failure("first record", e);
    }
}

void RecordDatabase::confirm(const fs::path& root, const fs::path& below, const WatchRecord::Facts& facts) {
    std::lock_guard lk(m_);
    try {
        transaction(db_, [&] {
            Statement s(db_, upsert_sql);
            bind_row(s, root, below, facts, true);
            s.run();
            // A confirmation also inserts the folder's row; it is ignored when already present.
            Statement mark(db_, "INSERT OR IGNORE INTO folders(root) VALUES(?)");
            mark.bind(1, root);
            mark.run();
        });
    } catch (const std::exception& e) {
        print_failure("upload", e);
    }
}

void RecordDatabase::mark_pending(const std::vector<std::pair<fs::path, fs::path>>& root_and_below) {
    // An empty list returns before taking the lock or opening a transaction.
    if (root_and_below.empty()) return;
    std::lock_guard lk(m_);
    try {
        transaction(db_, [&] {
            // Only existing rows change; a pair with no row creates nothing.
            Statement s(db_, "UPDATE files SET uploaded = 0 WHERE root = ? AND path = ?");
            for (const auto& [root, below] : root_and_below) {
                s.bind(1, root).bind(2, below);
                s.run();
            }
        });
    } catch (const std::exception& e) {
        print_failure("changes", e);
    }
}

void RecordDatabase::erase(const fs::path& root, const std::vector<fs::path>& below) {
    if (below.empty()) return;
    std::lock_guard lk(m_);
    try {
        transaction(db_, [&] {
            Statement all(db_, "DELETE FROM files WHERE root = ?");
            // path = ?2 matches `b` as a file, and the range matches everything below it as a
            // folder. For "a/b", ?3 is "a/b/" and ?4 is "a/b0", so "a/b/c" goes, while "a/bc"
            // (after "a/b0") and "a/b.txt" (before "a/b/") stay.
            Statement some(db_, "DELETE FROM files WHERE root = ?1 AND (path = ?2 OR (path > ?3 AND path < ?4))");
            constexpr auto sep = fs::path::preferred_separator;
            for (const auto& b : below) {
                // This removes every file row of `root`, but its entry in folders stays.
                if (b.empty()) {  // the watched folder itself
                    all.bind(1, root);
                    all.run();
                    continue;
                }
                some.bind(1, root).bind(2, b);
                some.bind(3, fs::path(with_separator(b, sep)));
                some.bind(4, fs::path(with_separator(b, static_cast<fs::path::value_type>(sep + 1))));
                some.run();
            }
        });
    } catch (const std::exception& e) {
        print_failure("removal", e);
    }
}

// Both the rows and the folders entry go, so a later watch of the same root reads nullopt and
// records afresh.
void RecordDatabase::forget_root(const fs::path& root) {
    std::lock_guard lk(m_);
    try {
        transaction(db_, [&] {
            Statement files(db_, "DELETE FROM files WHERE root = ?");
            files.bind(1, root);
            files.run();
            Statement folder(db_, "DELETE FROM folders WHERE root = ?");
            folder.bind(1, root);
            folder.run();
        });
    } catch (const std::exception& e) {
        print_failure("removed folder", e);
    }
}

}  // namespace korvo::sync

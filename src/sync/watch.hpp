#pragma once
// The watched-folder road: the watcher's event handler queues changes, the
// watcher loop gathers them until two quiet seconds pass (at most 12 s after
// a batch's first change), tells the pages and uploads every changed file
// into "PC/{watched folder's name}/{sub-folders}".
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "platform/file_watcher.hpp"
#include "sync/poison.hpp"
#include "sync/records.hpp"
#include "sync/upload.hpp"

namespace korvo::sync {

// A value behind a mutex of its own, shared.
template <class T>
struct Cell {
    PoisonMutex lock;
    T value{};
};
using StatusCell = Cell<SyncStatus>;

inline constexpr std::size_t change_channel_capacity = 100;
inline constexpr fw::Millis quiet_period{2000};
// A batch is handled at the latest this long after its first change, even
// while changes keep coming (a log file written every second).
inline constexpr fw::Millis longest_batch_delay{6 * 2000};
// A batch holds one entry per path; past this many paths it becomes a
// rescan of the watched folders against the record.
inline constexpr std::size_t batch_path_bound = 512;
inline constexpr const char* watched_upload_folder = "PC";

// The store name of a watched folder: its last component as name_text
// ("root" for a path that has none).
std::string watched_folder_name(const std::filesystem::path& root);

using ChangeChannel = fw::Channel<FileChange>;

// A sending end of the change channel; the channel closes when the last
// holder of the handle lets it go. The receiver still gets what was queued.
class ChangeSender {
public:
    explicit ChangeSender(std::shared_ptr<ChangeChannel> channel) : channel_(std::move(channel)) {}
    ~ChangeSender() { channel_->close(); }
    ChangeSender(const ChangeSender&) = delete;
    ChangeSender& operator=(const ChangeSender&) = delete;
    bool try_send(FileChange c) { return channel_->try_send(std::move(c)); }

private:
    std::shared_ptr<ChangeChannel> channel_;
};
using SenderHandle = std::shared_ptr<ChangeSender>;

// What the queue alone cannot carry: changes that did not fit (a full
// channel, a watcher that dropped reports) mark a rescan of the watched
// folders by the next batch; folders that cannot be watched (or a root that
// moved away) are kept here, named in the status and rescanned every
// `lost_rescan_period` until watching them works again. One per start,
// shared by the handler, the engine (which keeps the roots up to date) and
// the loop.
class Rescan {
public:
    void mark() { needed_ = true; }
    bool take() { return needed_.exchange(false); }
    bool marked() const { return needed_.load(); }

    // A watched root and the service folder its files go into
    // ("PC/{name}", sub-folders below it).
    struct Root {
        std::filesystem::path path;
        std::string store_folder;
    };
    void set_roots(std::vector<std::filesystem::path> roots);  // each under "PC/{its name}"
    void set_roots(std::vector<Root> roots);
    // A root added while watching: the loop records its files before it
    // compares a rescan against them.
    void add_root(const std::filesystem::path& root);
    void add_root(Root root);
    // Takes one entry of `root` out; once none is left, the loop frees what
    // it holds for it.
    void remove_root(const std::filesystem::path& root);
    std::vector<std::filesystem::path> roots() const;
    std::vector<Root> root_entries() const;
    std::vector<std::filesystem::path> take_new_roots();
    std::vector<std::filesystem::path> take_removed_roots();
    // The service folder of a file below a root (the first root, in the
    // order added, that holds it); none below no root.
    std::optional<std::string> store_folder_of(const std::filesystem::path& file) const;

    // Folders that report nothing; each is logged once while it stays lost.
    void lose(const std::vector<std::filesystem::path>& folders);
    std::vector<std::filesystem::path> lost() const;
    // The lost folders below `root` (itself included) are no longer lost.
    void found_again(const std::filesystem::path& root);
    // After a try at watching again: the folders told lost that are not
    // lost any more may be told again when they are lost next.
    void settle_told();

    // The number of files the loop's record holds (for the tests of what a
    // removed folder gives back).
    std::atomic<std::size_t> recorded_files{0};

    // The length and modification time of every watched file below the
    // roots when watching started, taken by the engine before the loop
    // runs; the loop takes it over and keeps it up to date.
    struct Facts {
        std::uint64_t length = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Facts&) const = default;
    };
    // Kept small: each folder's text once, each file by its name in a hash
    // table of that folder (a map of whole paths costs several hundred bytes
    // a file). The folders sort by their text, so a folder and everything
    // below it are found together.
    class Record {
    public:
        const Facts* find(const std::filesystem::path& file) const;
        void set(const std::filesystem::path& file, const Facts& facts);
        void erase(const std::filesystem::path& file);
        // `path` (a file) and every file below it (a folder), except in the
        // folders that `keep` holds on to.
        void erase_below(const std::filesystem::path& path,
                         const std::function<bool(const std::filesystem::path&)>& keep = {});
        // Every file below `root`, as f(path, facts); f answers whether the
        // file stays in the record.
        void filter_below(const std::filesystem::path& root,
                          const std::function<bool(const std::filesystem::path&, const Facts&)>& f);
        std::size_t size() const { return size_; }

    private:
        using Files = std::unordered_map<std::filesystem::path::string_type, Facts>;
        using Dirs = std::map<std::filesystem::path::string_type, Files>;
        template <class F>
        void each_dir_below(const std::filesystem::path& dir, F&& f);
        Dirs dirs_;
        std::size_t size_ = 0;
    };
    // Adds the files below `root` (or `root` itself, a file) to `record`.
    static void record_files(const std::filesystem::path& root, Record& record);
    Record initial_record;

    // Watches a root again (set by the engine for the watcher of its start;
    // throws when it cannot be watched).
    std::function<void(const std::filesystem::path&)> rewatch;

private:
    std::atomic<bool> needed_{false};
    mutable std::mutex m_;
    std::vector<Root> roots_;
    std::vector<std::filesystem::path> new_roots_;
    std::vector<std::filesystem::path> removed_roots_;
    std::vector<std::filesystem::path> lost_;
    std::vector<std::filesystem::path> told_;
};

inline constexpr std::chrono::seconds lost_rescan_period{30};

// Whether the watched road takes a file of this name: not beginning with "."
// and not ending in ".tmp" (case-sensitive). An empty name is not taken.
bool watched_name_passes(const std::string& name);

// The watcher's callback: one record per path that passes the name test,
// offered to the channel without waiting. What does not fit marks `rescan`.
void handle_watch_event(const platform::WatchReport& report, ChangeSender& sender, Rescan& rescan);

// Removes every upload key that holds `name`.
void forget_cached_uploads(UploadCache& cache, const std::string& name);
// The same for many names at once, in one pass over the keys.
void forget_cached_uploads(UploadCache& cache, const std::vector<std::string>& names);

// How the loop waits: a fresh timer of `quiet` per cycle raced against the
// next change, the two tried in a random order at every wake-up. A closed,
// empty channel leaves only the timer.
class QuietTimer {
public:
    enum class Wake { Change, Timer };
    virtual ~QuietTimer() = default;
    virtual Wake next(ChangeChannel& changes, std::optional<FileChange>& out, fw::Millis quiet) = 0;
};
// The steady clock's timer; `clock` gives the random order.
std::shared_ptr<QuietTimer> steady_quiet_timer(fw::Clock& clock);

struct WatchLoopOptions {
    std::function<std::shared_ptr<QuietTimer>()> make_timer;  // none: steady_quiet_timer
    UploadSettings upload;
    // Uploads one file (token, path); none: upload_synced_file into "PC".
    std::function<UploadResult(const std::string&, const std::filesystem::path&)> upload_file;
};

struct WatchLoop {
    fw::AppHandle app;
    std::shared_ptr<StatusCell> status;
    std::shared_ptr<ChangeChannel> changes;
    std::shared_ptr<Rescan> rescan;
    std::string token;
    std::string base_url;
    WatchLoopOptions options;
};

// The loop's body. It ends once its channel is closed (the engine stopped,
// or a later start replaced it) and what was queued has been handled, or at
// a poisoned status lock.
void run_watch_loop(WatchLoop loop);

}  // namespace korvo::sync

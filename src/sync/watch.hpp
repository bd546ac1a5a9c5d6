#pragma once
// The watched-folder road: the watcher's event handler queues changes, the
// watcher loop gathers them until two quiet seconds pass (at most 12 s after
// a batch's first change), tells the pages and uploads every changed file
// into "PC/{watched folder's name}/{sub-folders}".
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "platform/file_watcher.hpp"
#include "sync/poison.hpp"
#include "sync/quiet_timer.hpp"
#include "sync/record_db.hpp"
#include "sync/records.hpp"
#include "sync/upload.hpp"
#include "sync/watched_set.hpp"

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

struct WatchLoopOptions {
    std::function<std::shared_ptr<QuietTimer>()> make_timer;  // none: steady_quiet_timer
    UploadSettings upload;
    // Uploads one file (token, path); none: upload_synced_file into "PC".
    std::function<UploadResult(const std::string&, const std::filesystem::path&)> upload_file;
    // How often the watched folders are rescanned against the record behind
    // the watcher, which misses what comes through a mount made inside a
    // folder or a hard link in another folder.
    fw::Millis rescan_period = std::chrono::hours(1);
};

struct WatchLoop {
    fw::AppHandle app;
    std::shared_ptr<StatusCell> status;
    std::shared_ptr<ChangeChannel> changes;
    std::shared_ptr<Rescan> rescan;
    std::string token;
    std::string base_url;
    WatchLoopOptions options;
    // The record on disk; none: the record lives only as long as the loop.
    std::shared_ptr<RecordDatabase> record_db;
};

// The loop's body. It ends once its channel is closed (the engine stopped,
// or a later start replaced it) and what was queued has been handled, or at
// a poisoned status lock.
void run_watch_loop(WatchLoop loop);

}  // namespace korvo::sync

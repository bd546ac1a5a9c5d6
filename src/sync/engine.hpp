#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "platform/file_watcher.hpp"
#include "sync/poison.hpp"
#include "sync/records.hpp"
#include "sync/watch.hpp"

namespace korvo::sync {

// The watched-folder road's state: the status, the folders the pages added,
// the watcher and the sending end of the change channel, each a cell behind
// its own lock. The engine itself sits behind the engine lock (SharedEngine),
// which every sync command takes first; the watcher loops share only
// `status`.
class SyncEngine {
public:
    // The file-system watcher while started, with the rescan state of its start.
    struct Watcher {
        std::unique_ptr<platform::FileWatcher> files;
        std::shared_ptr<Rescan> rescan;
    };

    SyncEngine();

    // Puts `folder` into the list (dropping entries with its id first) and
    // watches its path at once while started. A path that cannot be watched
    // (missing, not a folder, no access) is named in the status and a
    // "NOT WATCHED" line and tried again every 30 s.
    void add_folder(SyncFolder folder);
    // Takes the first entry with `id` out and unwatches its path (unless
    // another entry lists the same path).
    void remove_folder(const std::string& id);
    // A new change channel, a new watcher over the enabled folders, running
    // true, and a new watcher loop with `token`. Folders that cannot be
    // watched, all of them when no watcher can be made, are named and tried
    // again as above. When the loop cannot be started the engine stays as
    // it was and the error's text is answered.
    std::optional<std::string> start(const std::string& token, const std::string& base_url, const fw::AppHandle& app);
    // Watcher and kept sender dropped, running false. Loops are not told.
    void stop();

    std::shared_ptr<StatusCell> status;
    std::shared_ptr<Cell<std::vector<SyncFolder>>> folder_list;
    std::shared_ptr<Cell<std::optional<Watcher>>> watcher;
    std::shared_ptr<Cell<SenderHandle>> change_sender;

    // How new watcher loops wait and upload (tests change these).
    WatchLoopOptions loop_options;
    // Makes the file-system watcher (tests may count or fail it).
    std::function<std::unique_ptr<platform::FileWatcher>(platform::WatchHandler)> make_watcher;

    // The service folder ("PC/{name}", "PC/{name} (2)", ...) of a listed folder.
    std::string store_folder_of(const std::string& id) const;

private:
    Rescan::Root root_of(const SyncFolder& folder) const;
    // The rescan state of the running start; none while idle.
    std::shared_ptr<Rescan> rescan_;
    // The watch record on disk, opened at the first start.
    std::shared_ptr<RecordDatabase> record_db_;
    // Each listed folder's service folder, by id, given when it was added:
    // two folders of one name are told apart in the order they were added.
    std::map<std::string, std::string> store_folders_;
    std::set<std::string> taken_store_folders_;  // the values of store_folders_, for the look-up of a free name
    void forget_store_folder(const std::string& id);
};

// The engine behind the engine lock, as the framework manages it.
struct SharedEngine {
    PoisonMutex lock;
    SyncEngine engine;
    // The folder list changed since it was last written to the sync store,
    // and whether a save of it is on the runtime's timers (both under `lock`).
    bool folders_unsaved = false;
    bool folders_save_due = false;
};

}  // namespace korvo::sync

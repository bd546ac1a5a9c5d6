#pragma once
#include <filesystem>
#include <memory>
#include <optional>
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
    // watches its path at once while started and the path exists.
    void add_folder(SyncFolder folder);
    // Takes the first entry with `id` out and unwatches its path.
    void remove_folder(const std::string& id);
    // A new change channel, a new watcher over the enabled folders whose
    // paths exist, running true, and a new watcher loop with `token`. When
    // the loop cannot be started the engine stays as it was and the error's
    // text is answered.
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
};

// The engine behind the engine lock, as the framework manages it.
struct SharedEngine {
    PoisonMutex lock;
    SyncEngine engine;
};

}  // namespace korvo::sync

#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvo::platform {

// What the system reported about watched paths.
enum class WatchKind {
    Create,  // a file or folder came into being (also found inside a new folder)
    Modify,  // contents, attributes or a name changed (both ends of a rename)
    Remove,  // a file or folder went away
    Access,  // read, opened or closed
    Other,
    Rescan,  // the system dropped reports (its queue overflowed): the watched trees must be walked again
    // These folders report nothing: they could not be watched (a watch
    // limit, no access), or a watched root moved away. Watching the root
    // again (watch()) retries them.
    Unwatched,
};

struct WatchReport {
    WatchKind kind = WatchKind::Other;
    std::vector<std::filesystem::path> paths;
    std::string error;  // set for a watch error; `kind` and `paths` are then meaningless
    bool is_error() const { return !error.empty(); }
};

// Called once per report, mostly on the watcher's own thread; on Linux the
// folders that a watch() call could not watch are reported (Unwatched) on
// the thread of that call, before it returns. It must not block.
using WatchHandler = std::function<void(const WatchReport&)>;

// A recursive file-system watcher with a thread of its own. Folders created
// inside a watched tree are watched as they appear. Destroying it ends its
// watches and its thread, and the handler is not called afterwards.
class FileWatcher {
public:
    virtual ~FileWatcher() = default;
    // Watches `path` and everything below it (a file is watched alone).
    // Throws std::runtime_error with the system's reason.
    virtual void watch(const std::filesystem::path& path) = 0;
    // Ends the watches of `path` and below. Throws std::runtime_error when
    // the path is not watched.
    virtual void unwatch(const std::filesystem::path& path) = 0;
    // Number of system watches in use: one per watched folder on Linux, one
    // per watched root on Windows, where one read covers a whole tree.
    virtual std::size_t watch_count() const = 0;
};

// The system's watcher: inotify on Linux, ReadDirectoryChangesW on Windows.
// Throws std::runtime_error when it cannot be made (resources exhausted).
std::unique_ptr<FileWatcher> make_file_watcher(WatchHandler handler);

}  // namespace korvo::platform

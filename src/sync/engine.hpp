#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/json.hpp"

namespace korvo::sync {

// One configured sync folder.
struct SyncFolder {
    std::string id;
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

ordered_json to_json(const SyncFolder& f);
ordered_json to_json(const SyncStatus& s);

// The folder synchronisation's shared state: four cells, each behind its own
// mutex. The engine itself sits behind the engine lock (SharedEngine).
class SyncEngine {
public:
    SyncEngine() = default;

    struct Watcher;       // the recursive file-system watcher, while started
    struct ChangeSender;  // the sending end of the change channel, while started

    std::mutex status_m;
    SyncStatus status;
    std::mutex folder_list_m;
    std::vector<SyncFolder> folder_list;
    std::mutex watcher_m;
    std::shared_ptr<Watcher> watcher;
    std::mutex change_sender_m;
    std::shared_ptr<ChangeSender> change_sender;
};

// The engine behind the engine lock, as the framework manages it.
struct SharedEngine {
    std::mutex lock;
    SyncEngine engine;
};

}  // namespace korvo::sync

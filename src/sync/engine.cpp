#include "sync/engine.hpp"

namespace korvo::sync {

namespace {
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
}  // namespace

ordered_json to_json(const SyncFolder& f) {
    ordered_json j;
    j["id"] = f.id;
    j["local_path"] = f.local_path;
    j["remote_folder_id"] = opt(f.remote_folder_id);
    j["enabled"] = f.enabled;
    j["last_sync"] = opt(f.last_sync);
    return j;
}

ordered_json to_json(const SyncStatus& s) {
    ordered_json j;
    j["running"] = s.running;
    j["folders"] = ordered_json::array();
    for (const auto& f : s.folders) j["folders"].push_back(to_json(f));
    j["pending_files"] = s.pending_files;
    j["last_sync"] = opt(s.last_sync);
    j["error"] = opt(s.error);
    return j;
}

}  // namespace korvo::sync

#include "sync/store.hpp"

#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"

namespace korvo::sync {

void store_sync_folder(fw::App& app, const std::string& text) {
    auto store = fw::open_store(app, config::sync_store_file);
    if (!store) return;
    store->set("sync_folder", json(text));
    try {
        store->save();
    } catch (...) {
        // The value stays in the shared in-memory store; the automatic save tries again.
    }
}

bool sync_folder_chosen(const std::optional<std::string>& stored) {
    return stored && !stored->empty() && *stored != "skipped";
}

}  // namespace korvo::sync

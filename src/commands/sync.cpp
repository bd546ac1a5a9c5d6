// The page commands of watched-folder synchronisation: the folder list
// (add, remove, list, and its copy in the sync store) and the control of
// watching (start, stop, status).
#include "commands/sync.hpp"

#include "commands/commands.hpp"
#include "config/service.hpp"
#include "framework/plugins/store.hpp"
#include "platform/uuid.hpp"
#include "sync/engine.hpp"
#include "sync/store.hpp"

namespace korvo::commands {

namespace {

using sync::PoisonGuard;

std::shared_ptr<sync::SharedEngine> shared_engine(const fw::InvokeCall& call) {
    return call.app->state<sync::SharedEngine>();
}

void add_sync_folder(fw::InvokeCall& call) {
    sync::SyncFolder folder;
    folder.local_path = fw::arg_text(call, "localPath");
    folder.remote_folder_id = fw::arg_optional_text(call, "remoteFolderId");
    try {
        folder.id = platform::uuid_v4();
    } catch (const std::exception& e) {
        return call.reject(e.what());
    }
    auto shared = shared_engine(call);
    {
        PoisonGuard g(shared->lock);
        if (g.poisoned()) return call.reject(sync::poisoned_lock_text);
        shared->engine.add_folder(folder);
        (void)save_sync_folders(*call.app, shared->engine);
    }
    call.resolve(sync::to_json(folder));
}

void remove_sync_folder(fw::InvokeCall& call) {
    const std::string id = fw::arg_text(call, "folderId");
    auto shared = shared_engine(call);
    {
        PoisonGuard g(shared->lock);
        if (g.poisoned()) return call.reject(sync::poisoned_lock_text);
        shared->engine.remove_folder(id);
        (void)save_sync_folders(*call.app, shared->engine);
    }
    call.resolve(json(true));
}

void get_sync_folders(fw::InvokeCall& call) {
    auto shared = shared_engine(call);
    std::vector<sync::SyncFolder> folders;
    {
        PoisonGuard g(shared->lock);
        if (g.poisoned()) return call.reject(sync::poisoned_lock_text);
        auto& cell = *shared->engine.folder_list;
        PoisonGuard list(cell.lock);
        if (list.poisoned()) return call.reject(sync::poisoned_lock_text);
        folders = cell.value;
    }
    call.resolve(sync::to_json(folders));
}

void start_sync(fw::InvokeCall& call) {
    const std::string token = fw::arg_text(call, "token");
    auto shared = shared_engine(call);
    {
        PoisonGuard g(shared->lock);
        if (g.poisoned()) return call.reject(sync::poisoned_lock_text);
        shared->engine.start(token, config::service_base_url(*call.app), call.app);
    }
    call.resolve(json(true));
}

void stop_sync(fw::InvokeCall& call) {
    auto shared = shared_engine(call);
    {
        PoisonGuard g(shared->lock);
        if (g.poisoned()) return call.reject(sync::poisoned_lock_text);
        shared->engine.stop();
    }
    call.resolve(json(true));
}

void get_sync_status(fw::InvokeCall& call) {
    auto shared = shared_engine(call);
    sync::SyncStatus status;
    {
        PoisonGuard g(shared->lock);
        if (g.poisoned()) return call.reject(sync::poisoned_lock_text);
        auto& cell = *shared->engine.status;
        PoisonGuard s(cell.lock);
        if (s.poisoned()) return call.reject(sync::poisoned_lock_text);
        status = cell.value;
    }
    call.resolve(sync::to_json(status));
}

}  // namespace

std::optional<std::string> save_sync_folders(fw::App& app, sync::SyncEngine& engine) {
    auto store = fw::open_store(app, sync::sync_store_file);
    if (!store) return std::string("the sync store cannot be opened");
    auto& cell = *engine.folder_list;
    PoisonGuard list(cell.lock);
    // A list whose holder failed is not written; the next change writes it.
    if (list.poisoned()) return std::string(sync::poisoned_lock_text);
    json folders = json::array();
    for (const auto& f : cell.value) folders.push_back(sync::sync_folder_to_value(f));
    store->set("folders", std::move(folders));
    try {
        store->save();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::vector<Command> sync_commands() {
    return {
        {"add_sync_folder", add_sync_folder},       {"remove_sync_folder", remove_sync_folder},
        {"get_sync_folders", get_sync_folders},     {"start_sync", start_sync},
        {"stop_sync", stop_sync},                   {"get_sync_status", get_sync_status},
    };
}

}  // namespace korvo::commands

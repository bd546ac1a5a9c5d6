// The page commands of watched-folder synchronisation: the folder list
// (add, remove, list, and its copy in the sync store) and the control of
// watching (start, stop, status).
#include "commands/sync.hpp"

#include "commands/commands.hpp"
#include "config/service.hpp"
#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "platform/uuid.hpp"
#include "sync/engine.hpp"

namespace korvo::commands {

namespace {

using sync::PoisonGuard;

// Runs `fn` with the engine under the engine lock. A poisoned lock rejects
// the call instead, and so does `fn` answering a poisoned cell (false).
template <class F>
bool with_engine(const fw::InvokeCall& call, F&& fn) {
    // The guard is taken before poisoned() is checked and lasts until with_engine returns, so
    // everything `fn` does, scheduling a save included, runs under the engine lock.
    auto shared = call.app->state<sync::SharedEngine>();
    PoisonGuard g(shared->lock);
    // Because `||` short-circuits, `fn` never runs under a poisoned lock; callers must not resolve
    // after a false answer, since the call is already rejected.
    if (g.poisoned() || !fn(shared->engine, *shared)) {
        call.reject(sync::poisoned_lock_text);
        return false;
    }
    return true;
}

// Writes the folder list when a change is not written yet; the engine lock held.
std::optional<std::string> flush_locked(fw::App& app, sync::SharedEngine& shared) {
    // With nothing pending no store is opened; e.g. a stop right after a timer flush answers none
    // at once.
    if (!shared.folders_unsaved) return std::nullopt;
    shared.folders_unsaved = false;
    return save_sync_folders(app, shared.engine);
}

void add_sync_folder(fw::InvokeCall& call) {
    sync::SyncFolder folder;
    folder.local_path = path_arg(call, "localPath");
    folder.remote_folder_id = fw::arg_optional_text(call, "remoteFolderId");
    try {
        // The id is drawn before any lock is taken, so a failure to generate one rejects without
        // touching the engine.
        folder.id = platform::uuid_v4();
    } catch (const std::exception& e) {
        return call.reject(e.what());
    }
    bool done = with_engine(call, [&](sync::SyncEngine& engine, sync::SharedEngine& shared) {
        engine.add_folder(folder);
        save_sync_folders_soon(call.app, shared);
        return true;
    });
    if (done) call.resolve(sync::to_json(folder));
}

void remove_sync_folder(fw::InvokeCall& call) {
    const std::string id = path_arg(call, "folderId");
    bool done = with_engine(call, [&](sync::SyncEngine& engine, sync::SharedEngine& shared) {
        // The reply is true without regard to whether the id was listed.
        engine.remove_folder(id);
        save_sync_folders_soon(call.app, shared);
        return true;
    });
    if (done) call.resolve(json(true));
}

void get_sync_folders(fw::InvokeCall& call) {
    std::vector<sync::SyncFolder> folders;
    bool done = with_engine(call, [&](sync::SyncEngine& engine, sync::SharedEngine&) {
        // The folder list has its own lock, taken inside the engine lock; a poisoned list answers
        // false, which with_engine rejects as a poisoned lock.
        PoisonGuard list(engine.folder_list->lock);
        if (list.poisoned()) return false;
        folders = engine.folder_list->value;
        return true;
    });
    if (done) call.resolve(sync::to_json(folders));
}

void start_sync(fw::InvokeCall& call) {
    const std::string token = fw::arg_text(call, "token");
    std::optional<std::string> error;
    bool done = with_engine(call, [&](sync::SyncEngine& engine, sync::SharedEngine&) {
        // The start error is only recorded here, so a poisoned lock and a failed start reject with
        // different texts.
        error = engine.start(token, config::service_base_url(*call.app), call.app);
        return true;
    });
    if (!done) return;
    if (error) return call.reject(*error);
    call.resolve(json(true));
}

void stop_sync(fw::InvokeCall& call) {
    bool done = with_engine(call, [&](sync::SyncEngine& engine, sync::SharedEngine& shared) {
        // A pending list is written now instead of waiting for the timer; a write failure is
        // dropped and the reply is still true.
        engine.stop();
        (void)flush_locked(*call.app, shared);
        return true;
    });
    if (done) call.resolve(json(true));
}

void get_sync_status(fw::InvokeCall& call) {
    sync::SyncStatus status;
    bool done = with_engine(call, [&](sync::SyncEngine& engine, sync::SharedEngine&) {
        PoisonGuard s(engine.status->lock);
        if (s.poisoned()) return false;
        status = engine.status->value;
        return true;
    });
    if (done) call.resolve(sync::to_json(status));
}

}  // namespace

std::optional<std::string> save_sync_folders(fw::App& app, sync::SyncEngine& engine) {
    // The store is opened before the list lock is taken, so an unopenable store fails without
    // locking the list.
    auto store = fw::open_store(app, config::sync_store_file);
    if (!store) return std::string("the sync store cannot be opened");
    auto& cell = *engine.folder_list;
    PoisonGuard list(cell.lock);
    // A list whose holder failed is not written; the next change writes it.
    if (list.poisoned()) return std::string(sync::poisoned_lock_text);
    json folders = json::array();
    for (const auto& f : cell.value) folders.push_back(sync::sync_folder_to_value(f));
    // The whole list replaces the earlier "folders" value each time.
    store->set("folders", std::move(folders));
    try {
        store->save();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void save_sync_folders_soon(const fw::AppHandle& app, sync::SharedEngine& shared) {
    // Marked first, so a change made while a save is already due is written by that pending save.
    shared.folders_unsaved = true;
    // At most one timer is armed: adds at 0, 100 and 400 ms share the timer set at 0 and are all
    // written near 500 ms.
    if (shared.folders_save_due) return;
    // The timer holds only a weak reference, so it does not keep the app alive, and it looks the
    // engine state up again, returning when either is gone.
    std::weak_ptr<fw::App> weak = app;
    try {
        app->runtime().timers()->after(folder_list_save_delay, [weak] {
            auto a = weak.lock();
            auto shared = a ? a->try_state<sync::SharedEngine>() : nullptr;
            if (!shared) return;
            // Run by the timer outside any command, the callback takes the engine lock itself;
            // clearing the due flag first lets the next change arm a new timer.
            PoisonGuard g(shared->lock);
            if (g.poisoned()) return;
            shared->folders_save_due = false;
            (void)flush_locked(*a, *shared);
        });
        // Set only after the timer is armed; when arming throws, the list is written at once under
        // the caller's lock instead.
        shared.folders_save_due = true;
    } catch (const std::exception&) {
        (void)flush_locked(*app, shared);
    }
}

std::optional<std::string> flush_sync_folders(fw::App& app) {
    auto shared = app.try_state<sync::SharedEngine>();
    // With no engine state there is nothing to write, which counts as success.
    if (!shared) return std::nullopt;
    PoisonGuard g(shared->lock);
    if (g.poisoned()) return std::string(sync::poisoned_lock_text);
    return flush_locked(app, *shared);
}

namespace {
class SyncFoldersPlugin final : public fw::Plugin {
public:
    std::string name() const override { return "sync-folders"; }
    // A failure at exit is dropped, since no page call is left to report it to.
    void on_exit(fw::App& app) override { (void)flush_sync_folders(app); }
};
}  // namespace

std::shared_ptr<fw::Plugin> sync_folders_plugin() { return std::make_shared<SyncFoldersPlugin>(); }

std::vector<Command> sync_commands() {
    // The names on the left are the command names pages invoke.
    return {
        {"add_sync_folder", add_sync_folder},       {"remove_sync_folder", remove_sync_folder},
        {"get_sync_folders", get_sync_folders},     {"start_sync", start_sync},
        {"stop_sync", stop_sync},                   {"get_sync_status", get_sync_status},
    };
}

}  // namespace korvo::commands

#include "sync/engine.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "sync/log.hpp"
#include "sync/text.hpp"
#include "base/sys.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

namespace {

// Watches a root: only a folder is watched; a path that is missing, no
// folder or out of reach throws, for the road of what cannot be watched.
void watch_root(platform::FileWatcher& files, const fs::path& root) {
    auto facts = platform::file_facts(root);
    if (!facts) throw std::runtime_error("cannot read " + path_text(root));
    if (facts->kind != platform::FileStat::Kind::Directory) throw std::runtime_error("not a folder: " + path_text(root));
    files.watch(root);
}

// The record on disk in the data folder beside the stores; none (with a
// line) when it cannot be opened, and the record lives in memory only.
std::shared_ptr<RecordDatabase> open_record_database(fw::App& app) {
    try {
        auto dir = app.platform().data_dir(app.context().configuration.identifier);
        if (!dir) throw std::runtime_error("the application data folder cannot be determined");
        std::error_code ec;
        const bool existed = fs::exists(*dir, ec);
        fs::create_directories(*dir, ec);
        // The data folder's and the stores' modes; SQLite gives its journal
        // files the database's.
        try {
            if (!existed) base::sys::set_path_mode(*dir, 0700);
        } catch (const base::sys::OsError&) {
        }
        auto db = RecordDatabase::open(*dir / record_database_name);
        try {
            base::sys::set_path_mode(db->file(), 0600);
        } catch (const base::sys::OsError&) {
        }
        return db;
    } catch (const std::exception& e) {
        print_line(std::string("WATCH RECORD NOT OPENED: ") + e.what());
        return nullptr;
    }
}

}  // namespace

SyncEngine::SyncEngine()
    : status(std::make_shared<StatusCell>()),
      folder_list(std::make_shared<Cell<std::vector<SyncFolder>>>()),
      watcher(std::make_shared<Cell<std::optional<Watcher>>>()),
      change_sender(std::make_shared<Cell<SenderHandle>>()),
      make_watcher(platform::make_file_watcher) {}

std::string SyncEngine::store_folder_of(const std::string& id) const {
    auto it = store_folders_.find(id);
    return it != store_folders_.end() ? it->second : std::string(watched_upload_folder);
}

void SyncEngine::forget_store_folder(const std::string& id) {
    auto it = store_folders_.find(id);
    if (it == store_folders_.end()) return;
    taken_store_folders_.erase(it->second);
    store_folders_.erase(it);
}

Rescan::Root SyncEngine::root_of(const SyncFolder& folder) const {
    return {base::sys::utf8_path(folder.local_path), store_folder_of(folder.id)};
}

void SyncEngine::add_folder(SyncFolder folder) {
    PoisonGuard list(folder_list->lock);
    std::erase_if(folder_list->value, [&](const SyncFolder& f) { return f.id == folder.id; });
    forget_store_folder(folder.id);
    // "PC/{name}", or the first "PC/{name} ({n})" that no listed folder has.
    const std::string base = std::string(watched_upload_folder) + "/" + watched_folder_name(base::sys::utf8_path(folder.local_path));
    std::string store = base;
    for (int n = 2; taken_store_folders_.count(store); ++n) store = fmt::format("{} ({})", base, n);
    store_folders_[folder.id] = store;
    taken_store_folders_.insert(store);
    folder_list->value.push_back(folder);
    bool running;
    {
        PoisonGuard s(status->lock);
        running = status->value.running;
    }
    if (!running || !rescan_) return;
    PoisonGuard w(watcher->lock);
    rescan_->add_root(root_of(folder));
    // A folder that cannot be watched stays listed, and is named in the
    // status and tried again until it can be.
    try {
        if (!watcher->value) throw std::runtime_error("no watcher");
        watch_root(*watcher->value->files, base::sys::utf8_path(folder.local_path));
    } catch (const std::exception&) {
        rescan_->lose({base::sys::utf8_path(folder.local_path)});
    }
}

void SyncEngine::remove_folder(const std::string& id) {
    PoisonGuard list(folder_list->lock);
    auto& folders = folder_list->value;
    auto it = std::find_if(folders.begin(), folders.end(), [&](const SyncFolder& f) { return f.id == id; });
    if (it == folders.end()) return;
    const fs::path path = base::sys::utf8_path(it->local_path);
    const std::string local_path = it->local_path;
    const Rescan::Root root = root_of(*it);
    folders.erase(it);
    forget_store_folder(id);
    if (rescan_) rescan_->remove_root(root);
    // Another entry of the same folder keeps it watched.
    for (const auto& f : folders)
        if (f.local_path == local_path) return;
    PoisonGuard w(watcher->lock);
    if (!watcher->value) return;
    try {
        watcher->value->files->unwatch(path);
    } catch (...) {
    }
}

std::optional<std::string> SyncEngine::start(const std::string& token, const std::string& base_url,
                                             const fw::AppHandle& app) {
    auto channel = std::make_shared<ChangeChannel>(change_channel_capacity);
    SenderHandle sender = std::make_shared<ChangeSender>(channel);

    auto rescan = std::make_shared<Rescan>();
    platform::WatchHandler handler = [sender, rescan](const platform::WatchReport& r) {
        handle_watch_event(r, *sender, *rescan);
    };
    std::optional<Watcher> made;
    try {
        made = Watcher{make_watcher(handler), rescan};
    } catch (const std::exception& e) {
        // No input of the pages leads here (system resources exhausted):
        // every folder takes the road of those that cannot be watched, and
        // the watcher is made when they are tried again.
        print_line(fmt::format("WATCHER FAILED: {}", e.what()));
    }

    // Watching the roots again, for the loop, goes through this start's
    // watcher while this start is the engine's; it makes the watcher when
    // there is none yet.
    {
        std::weak_ptr<Cell<std::optional<Watcher>>> cell = watcher;
        std::weak_ptr<Cell<SenderHandle>> senders = change_sender;
        std::weak_ptr<Rescan> own = rescan;
        std::weak_ptr<ChangeSender> own_sender = sender;
        auto make = make_watcher;
        // The handler of a watcher made later holds neither the sender nor
        // the rescan state: the engine's sender keeps the channel open.
        platform::WatchHandler late = [own_sender, own](const platform::WatchReport& report) {
            auto s = own_sender.lock();
            auto r = own.lock();
            if (s && r) handle_watch_event(report, *s, *r);
        };
        rescan->rewatch = [cell, senders, own, own_sender, make, late](const fs::path& root) {
            auto c = cell.lock();
            auto r = own.lock();
            if (!c || !r) return;
            PoisonGuard g(c->lock);
            if (!c->value) {
                auto s = senders.lock();
                auto mine = own_sender.lock();
                bool current = false;
                if (s && mine) {
                    PoisonGuard sg(s->lock);
                    current = s->value == mine;
                }
                if (!current) return;
                c->value = Watcher{make(late), r};
            }
            if (c->value->rescan == r) watch_root(*c->value->files, root);
        };
    }

    std::vector<Rescan::Root> roots;
    {
        PoisonGuard list(folder_list->lock);
        for (const auto& f : folder_list->value) {
            if (!f.enabled) continue;
            roots.push_back(root_of(f));
            try {
                if (!made) throw std::runtime_error("no watcher");
                watch_root(*made->files, roots.back().path);
            } catch (const std::exception&) {
                rescan->lose({roots.back().path});
            }
        }
    }
    // The loop sets what is there against the record on disk.
    rescan->set_roots(std::move(roots));
    if (!record_db_) record_db_ = open_record_database(*app);

    WatchLoop loop{app, status, channel, rescan, token, base_url, loop_options, record_db_};
    try {
        app->runtime().spawn([loop = std::move(loop)]() mutable { run_watch_loop(std::move(loop)); });
    } catch (const std::exception& e) {
        // Nothing is committed yet: the new watcher and channel go, the
        // engine stays as it was.
        return std::string(e.what());
    }

    {
        PoisonGuard g(change_sender->lock);
        change_sender->value = sender;  // an earlier channel closes when this was its last sender
    }
    {
        PoisonGuard g(watcher->lock);
        watcher->value = std::move(made);  // the earlier watcher, its thread and its sender end here
    }
    rescan_ = rescan;
    {
        PoisonGuard g(status->lock);
        status->value.running = true;
    }
    return std::nullopt;
}

void SyncEngine::stop() {
    {
        PoisonGuard g(watcher->lock);
        watcher->value.reset();
    }
    {
        PoisonGuard g(change_sender->lock);
        change_sender->value.reset();
    }
    rescan_.reset();
    PoisonGuard g(status->lock);
    status->value.running = false;
}

}  // namespace korvo::sync

#include "sync/engine.hpp"

#include <fmt/format.h>

#include <system_error>

#include "sync/log.hpp"
#include "base/sys.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

namespace {

// Whether the path's attributes can be read (links followed); a folder is
// not required.
bool path_exists(const std::string& path) {
    std::error_code ec;
    auto st = fs::status(base::sys::utf8_path(path), ec);
    return !ec && fs::exists(st);
}

fs::path as_path(const std::string& text) { return base::sys::utf8_path(text); }

}  // namespace

SyncEngine::SyncEngine()
    : status(std::make_shared<StatusCell>()),
      folder_list(std::make_shared<Cell<std::vector<SyncFolder>>>()),
      watcher(std::make_shared<Cell<std::optional<Watcher>>>()),
      change_sender(std::make_shared<Cell<SenderHandle>>()),
      make_watcher(platform::make_file_watcher) {}

void SyncEngine::add_folder(SyncFolder folder) {
    PoisonGuard list(folder_list->lock);
    std::erase_if(folder_list->value, [&](const SyncFolder& f) { return f.id == folder.id; });
    folder_list->value.push_back(folder);
    bool running;
    {
        PoisonGuard s(status->lock);
        running = status->value.running;
    }
    if (!running) return;
    PoisonGuard w(watcher->lock);
    if (!watcher->value || !path_exists(folder.local_path)) return;
    // A folder that cannot be watched stays listed, and is named in the
    // status and rescanned until it can be.
    watcher->value->rescan->add_root(as_path(folder.local_path));
    try {
        watcher->value->files->watch(as_path(folder.local_path));
    } catch (const std::exception&) {
        watcher->value->rescan->lose({as_path(folder.local_path)});
    }
}

void SyncEngine::remove_folder(const std::string& id) {
    PoisonGuard list(folder_list->lock);
    auto& folders = folder_list->value;
    auto it = std::find_if(folders.begin(), folders.end(), [&](const SyncFolder& f) { return f.id == id; });
    if (it == folders.end()) return;
    const fs::path path = as_path(it->local_path);
    folders.erase(it);
    PoisonGuard w(watcher->lock);
    if (!watcher->value) return;
    try {
        watcher->value->rescan->remove_root(path);
        watcher->value->files->unwatch(path);
    } catch (...) {
    }
}

std::optional<std::string> SyncEngine::start(const std::string& token, const std::string& base_url,
                                             const fw::AppHandle& app) {
    auto channel = std::make_shared<ChangeChannel>(change_channel_capacity);
    SenderHandle sender = std::make_shared<ChangeSender>(channel);

    auto rescan = std::make_shared<Rescan>();
    std::optional<Watcher> made;
    try {
        auto files = make_watcher([sender, rescan](const platform::WatchReport& r) {
            handle_watch_event(r, *sender, *rescan);
        });
        made = Watcher{std::move(files), rescan};
    } catch (const std::exception& e) {
        // No input of the pages leads here (system resources exhausted):
        // watching stays off, the status says running and the loop waits.
        print_line(fmt::format("WATCHER FAILED: {}", e.what()));
    }

    if (made) {
        // Watching the roots again, for the loop, goes through this start's
        // watcher while it is the engine's.
        std::weak_ptr<Cell<std::optional<Watcher>>> cell = watcher;
        std::weak_ptr<Rescan> own = rescan;
        rescan->rewatch = [cell, own](const fs::path& root) {
            auto c = cell.lock();
            auto r = own.lock();
            if (!c || !r) return;
            PoisonGuard g(c->lock);
            if (c->value && c->value->rescan == r) c->value->files->watch(root);
        };
        std::vector<fs::path> roots;
        PoisonGuard list(folder_list->lock);
        for (const auto& f : folder_list->value) {
            if (!f.enabled || !path_exists(f.local_path)) continue;
            roots.push_back(as_path(f.local_path));
            try {
                made->files->watch(as_path(f.local_path));
            } catch (const std::exception&) {
                rescan->lose({as_path(f.local_path)});
            }
        }
        // What is there when watching starts, for the rescans to compare with.
        for (const auto& root : roots) Rescan::record_files(root, rescan->initial_record);
        rescan->set_roots(std::move(roots));
    }

    WatchLoop loop{app, status, channel, rescan, token, base_url, loop_options};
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
    PoisonGuard g(status->lock);
    status->value.running = false;
}

}  // namespace korvo::sync

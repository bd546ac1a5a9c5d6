#include "sync/watch.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "sync/text.hpp"
#include "sync/walk.hpp"
#include "platform/sys/sys.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

void Rescan::set_roots(std::vector<fs::path> roots) {
    std::lock_guard lk(m_);
    roots_ = std::move(roots);
}

void Rescan::add_root(const fs::path& root) {
    std::lock_guard lk(m_);
    roots_.push_back(root);
}

void Rescan::remove_root(const fs::path& root) {
    std::lock_guard lk(m_);
    std::erase(roots_, root);
}

std::vector<fs::path> Rescan::roots() const {
    std::lock_guard lk(m_);
    return roots_;
}

bool watched_name_passes(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    return !(name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
}

namespace {

// The last component's text; none for a root or a path ending in "." or "..".
std::optional<std::string> last_name(const fs::path& p) {
    fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return path_text(name);
}

const char* kind_text(platform::WatchKind kind) {
    switch (kind) {
        case platform::WatchKind::Create: return "created";
        case platform::WatchKind::Modify: return "modified";
        case platform::WatchKind::Remove: return "deleted";
        default: return nullptr;
    }
}

// A path from a record's text (UTF-8 on every system).
fs::path path_from_text(const std::string& text) { return platform::sys::utf8_path(text); }

}  // namespace

void handle_watch_event(const platform::WatchReport& report, ChangeSender& sender, Rescan& rescan) {
    if (report.is_error()) return;
    if (report.kind == platform::WatchKind::Rescan) {
        rescan.mark();
        return;
    }
    const char* kind = kind_text(report.kind);
    if (!kind) return;
    for (const auto& p : report.paths) {
        auto name = last_name(p);
        if (!name || !watched_name_passes(*name)) continue;
        FileChange change{path_text(p), kind, utc_now_rfc3339()};
        // The watcher never waits for the loop: what does not fit is found
        // again by the rescan of the next batch.
        if (!sender.try_send(std::move(change))) rescan.mark();
    }
}

void forget_cached_uploads(UploadCache& cache, const std::string& name) { cache.remove_containing(name); }

namespace {

class SteadyQuietTimer final : public QuietTimer {
public:
    explicit SteadyQuietTimer(fw::Clock& clock) : clock_(clock) {}

    Wake next(ChangeChannel& changes, std::optional<FileChange>& out, fw::Millis quiet) override {
        const auto deadline = std::chrono::steady_clock::now() + quiet;
        bool open = true;
        for (;;) {
            const bool timer_first = clock_.random_below(2) == 0;
            for (int i = 0; i < 2; ++i) {
                if ((i == 0) == timer_first) {
                    if (std::chrono::steady_clock::now() >= deadline) return Wake::Timer;
                } else if (open) {
                    if ((out = changes.try_recv())) return Wake::Change;
                    if (changes.closed()) open = false;
                }
            }
            if (open)
                changes.wait_ready_until(deadline);
            else
                std::this_thread::sleep_until(deadline);
        }
    }

private:
    fw::Clock& clock_;
};

template <class P>
void emit_quietly(fw::App& app, const char* event, const P& payload) {
    try {
        app.emit(event, payload);
    } catch (...) {
    }
}

class Batch {
public:
    explicit Batch(WatchLoop& loop)
        : loop_(loop), cache_(loop.options.upload.cache ? *loop.options.upload.cache : upload_cache()) {}

    // One upload, awaited; its outcome is its own log lines.
    void upload(const fs::path& file) {
        try {
            if (loop_.options.upload_file)
                loop_.options.upload_file(loop_.token, file);
            else
                (void)upload_synced_file(loop_.token, loop_.base_url, watched_upload_folder, file, *loop_.app,
                                         loop_.options.upload);
        } catch (...) {
        }
    }

    void handle(const FileChange& change) {
        if (change.kind == "deleted") {
            emit_quietly(*loop_.app, "sync-deleted", json(change.path));
            return;
        }
        const fs::path file = path_from_text(change.path);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return;  // gone, a folder, or unreadable
        (void)fs::status(file, ec);
        if (!ec) forget_cached_uploads(cache_, path_text(file.filename()));
        upload(file);
    }

    // The watched folders walked again: what is new or changed goes up, the
    // rest is known to the upload cache and skipped.
    void rescan() {
        for (const auto& root : loop_.rescan->roots()) {
            std::error_code ec;
            if (fs::is_regular_file(root, ec)) {
                if (auto name = last_name(root); name && watched_name_passes(*name)) upload(root);
                continue;
            }
            for (const auto& entry : collect_local_files(root, watched_upload_folder))
                if (auto name = last_name(entry.path); name && watched_name_passes(*name)) upload(entry.path);
        }
    }

private:
    WatchLoop& loop_;
    UploadCache& cache_;
};

}  // namespace

std::shared_ptr<QuietTimer> steady_quiet_timer(fw::Clock& clock) { return std::make_shared<SteadyQuietTimer>(clock); }

void run_watch_loop(WatchLoop loop) {
    auto timer = loop.options.make_timer ? loop.options.make_timer() : steady_quiet_timer(loop.app->runtime().clock());
    std::vector<FileChange> pending;
    for (;;) {
        std::optional<FileChange> got;
        if (timer->next(*loop.changes, got, quiet_period) == QuietTimer::Wake::Change) {
            pending.push_back(std::move(*got));
            continue;
        }
        std::vector<FileChange> changes = std::exchange(pending, {});
        const bool rescan = loop.rescan && loop.rescan->take();
        if (changes.empty() && !rescan) continue;

        if (!changes.empty()) {
            PoisonGuard g(loop.status->lock);
            if (g.poisoned()) return;
            loop.status->value.pending_files = changes.size();
        }
        Batch batch(loop);
        if (!changes.empty()) emit_quietly(*loop.app, "sync-changes", to_json(changes));
        for (const auto& change : changes) batch.handle(change);
        if (rescan) batch.rescan();
        {
            PoisonGuard g(loop.status->lock);
            if (g.poisoned()) return;
            loop.status->value.pending_files = 0;
            loop.status->value.last_sync = utc_now_rfc3339();
        }
        emit_quietly(*loop.app, "sync-complete", json(nullptr));
    }
}

}  // namespace korvo::sync

#include "sync/watch.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <system_error>
#include <utility>

#include "sync/folder_stock.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"
#include "sync/walk.hpp"
#include "base/sys.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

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

}  // namespace

void handle_watch_event(const platform::WatchReport& report, ChangeSender& sender, Rescan& rescan) {
    if (report.is_error()) return;
    if (report.kind == platform::WatchKind::Rescan) {
        rescan.mark();
        return;
    }
    if (report.kind == platform::WatchKind::Unwatched) {
        rescan.lose(report.paths);
        return;
    }
    const char* kind = kind_text(report.kind);
    if (!kind) return;
    for (const auto& p : report.paths) {
        auto name = last_name(p);
        if (!name || !watched_name_passes(*name)) continue;
        FileChange change{path_text(p), kind, utc_now_rfc3339(), p, rescan.store_folder_of(p).value_or("")};
        // The watcher never waits for the loop: what does not fit is found
        // again by the rescan of the next batch.
        if (!sender.try_send(std::move(change))) rescan.mark();
    }
}

void forget_cached_uploads(UploadCache& cache, const std::string& name) { cache.remove_containing(name); }

void forget_cached_uploads(UploadCache& cache, const std::vector<std::string>& names) {
    cache.remove_containing_any(names);
}

namespace {

template <class P>
void emit_quietly(fw::App& app, const char* event, const P& payload) {
    try {
        app.emit(event, payload);
    } catch (...) {
    }
}

using RecordFacts = WatchRecord::Facts;

std::optional<RecordFacts> read_facts(const fs::path& file) {
    auto f = platform::file_facts(file);
    if (!f || f->kind != platform::FileStat::Kind::File) return std::nullopt;
    return RecordFacts{f->length, f->mtime_ns, f->ctime_ns, f->id};
}

// A file below a folder that cannot be searched: not gone, only out of reach.
bool out_of_reach(const fs::path& file) {
    std::error_code ec;
    (void)fs::status(file, ec);
    return ec == std::errc::permission_denied;
}

// Folder stocks taken on the runtime's pool, waiting for the loop.
struct StockBox {
    std::mutex m;
    std::vector<FolderStock> ready;
};

// The loop's lasting state: the record of every watched file's facts (taken
// when watching starts and as uploads are confirmed, kept on disk too),
// which a rescan compares against, and the files whose upload failed, tried
// again under the upload cache's waits.
class Watched {
public:
    explicit Watched(WatchLoop& loop)
        : loop_(loop), cache_(loop.options.upload.cache ? *loop.options.upload.cache : upload_cache()),
          db_(loop.record_db) {}

    // Takes stock of `root` against its rows on the runtime's pool, so a
    // large folder holds up no change meanwhile; merge_stocks() takes it in.
    void take_stock_of(const fs::path& root) {
        if (!stocking_.insert(root).second) return;
        loop_.rescan->folders_recording = stocking_.size();
        auto box = box_;
        auto db = db_;
        auto task = [box, db, root] {
            FolderStock stock = take_stock(root, db.get());
            std::lock_guard lk(box->m);
            box->ready.push_back(std::move(stock));
        };
        try {
            loop_.app->runtime().spawn(task);
        } catch (const std::exception&) {
            task();  // no room on the pool: taken here
        }
    }

    // The stocks taken since: their files join the record (a confirmation
    // made meanwhile stays), and what they found changed waits to go up.
    // Answers whether anything waits.
    bool merge_stocks() {
        std::vector<FolderStock> ready;
        {
            std::lock_guard lk(box_->m);
            ready = std::exchange(box_->ready, {});
        }
        auto roots = loop_.rescan->roots();
        for (auto& stock : ready) {
            stocking_.erase(stock.root);
            if (std::find(roots.begin(), roots.end(), stock.root) == roots.end()) {
                // Removed while it was taken.
                if (db_) db_->forget_root(stock.root);
                continue;
            }
            // Reports that were dropped while a first record was taken are
            // made good by a rescan against it: what changed since the walk
            // began (the system's file clock may lag a little) is left out
            // of it, so that rescan sends it.
            const bool rescan_due = rescan_after_stock_ || loop_.rescan->marked();
            const std::int64_t changed_after = stock.began_ns - 50'000'000;
            for (auto& [file, facts] : stock.record) {
                if (stock.fresh && rescan_due && std::max(facts.mtime_ns, facts.ctime_ns) >= changed_after) continue;
                if (!record_.find(file)) record_.set(file, facts);
            }
            for (auto& file : stock.to_upload) stocked_.push_back(std::move(file));
        }
        loop_.rescan->folders_recording = stocking_.size();
        if (stocking_.empty() && rescan_after_stock_) {
            rescan_after_stock_ = false;
            loop_.rescan->mark();
        }
        return !stocked_.empty();
    }

    // The files the stocks found changed go up, unless an upload since
    // took their present state.
    void upload_stocked() {
        for (const auto& file : std::exchange(stocked_, {})) {
            auto facts = read_facts(file);
            if (!facts) continue;
            auto known = record_.find(file);
            if (known && *known == *facts) continue;
            if (auto folder = loop_.rescan->store_folder_of(file)) upload(file, *folder);
        }
    }

    // One batch of changes: each path goes up once, after its last change;
    // the cache forgets the names of the files that go up, in one pass.
    void handle(const std::vector<FileChange>& changes) {
        std::unordered_map<std::string, std::size_t> last;
        for (std::size_t i = 0; i < changes.size(); ++i) last[changes[i].path] = i;
        std::vector<fs::path> files(changes.size());
        std::vector<std::string> names;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const FileChange& c = changes[i];
            if (c.kind == "deleted" || last[c.path] != i) continue;
            fs::path file = c.native.empty() ? base::sys::utf8_path(c.path) : c.native;
            std::error_code ec;
            // Gone or a folder: nothing goes up. Out of reach: it fails with
            // its line and is tried again.
            if (!fs::is_regular_file(file, ec) && ec != std::errc::permission_denied) continue;
            names.push_back(upload_file_name(file));
            files[i] = std::move(file);
        }
        forget_cached_uploads(cache_, names);
        if (db_) {
            // Reported: not gone up until confirmed, also across an end of the program.
            std::vector<std::pair<fs::path, fs::path>> pending;
            for (const auto& file : files)
                if (!file.empty()) for_rows(file, [&](const fs::path& root, fs::path below) {
                        pending.push_back({root, std::move(below)});
                    });
            db_->mark_pending(pending);
        }
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const FileChange& c = changes[i];
            if (c.kind == "deleted") {
                emit_quietly(*loop_.app, "sync-deleted", json(c.path));
                forget_below(c.native.empty() ? base::sys::utf8_path(c.path) : c.native);
                continue;
            }
            if (files[i].empty()) continue;
            // A change reported before its folder was removed still goes up
            // where that folder put it; one below no root at all stays.
            if (!c.store_folder.empty())
                upload(files[i], c.store_folder);
            else if (auto folder = loop_.rescan->store_folder_of(files[i]))
                upload(files[i], *folder);
        }
    }

    // What the loop holds for a removed root: its files' record and waits
    // (unless another root holds them too).
    void forget_root(const fs::path& root) {
        auto roots = loop_.rescan->roots();
        auto kept = [&](const fs::path& p) {
            return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return is_within(r, p); });
        };
        record_.erase_below(root, kept);
        if (db_) db_->forget_root(root);
        for (auto it = failed_.lower_bound(root); it != failed_.end() && is_within(root, it->first);)
            it = kept(it->first) ? std::next(it) : failed_.erase(it);
    }
    std::size_t recorded() const { return record_.size(); }

    // The watched folders walked again against the record: what is new or
    // differs goes up, and what the record holds but the walk did not find
    // is told as deleted.
    void rescan() {
        for (const auto& [root, store_folder] : loop_.rescan->root_entries()) {
            if (stocking_.count(root)) {
                // Set against its rows once its stock is in.
                rescan_after_stock_ = true;
                continue;
            }
            std::set<fs::path> seen;
            walk(root, store_folder, [&](const fs::path& file, const RecordFacts& facts, const std::string& folder) {
                seen.insert(file);
                auto known = record_.find(file);
                if (!known || !(*known == facts)) upload(file, folder);
            });
            std::vector<fs::path> gone;
            record_.filter_below(root, [&](const fs::path& file, const RecordFacts&) {
                if (seen.count(file)) return true;
                emit_quietly(*loop_.app, "sync-deleted", json(path_text(file)));
                if (auto below = path_below(root, file)) gone.push_back(std::move(*below));
                return false;
            });
            if (db_) db_->erase(root, gone);
        }
    }

    // The failed files tried again (those whose wait is over).
    void retry() {
        auto files = std::exchange(failed_, {});
        for (const auto& [file, why] : files) {
            auto folder = loop_.rescan->store_folder_of(file);
            if (!folder) continue;
            if (read_facts(file))
                upload(file, *folder);  // fails again into failed_, or waits there
            else if (out_of_reach(file))
                failed_.emplace(file, why);  // still out of reach: waits for the next try
        }
    }
    bool has_failures() const { return !failed_.empty(); }

    // The status error: the folders that are not watched, else one of the
    // failed uploads still waiting for their next try; none when all is well.
    std::optional<std::string> error_text() const {
        auto lost = loop_.rescan->lost();
        if (!lost.empty()) {
            std::string text = "not watched:";
            for (const auto& p : lost) text += " " + path_text(p);
            return text;
        }
        if (!failed_.empty()) return "upload failed: " + failed_.rbegin()->second;
        return std::nullopt;
    }

    // Every file below `root` that the watched road takes, with its
    // service folder below `store_folder`.
    template <class F>
    static void walk(const fs::path& root, const std::string& store_folder, F&& each) {
        std::error_code ec;
        if (fs::is_regular_file(root, ec)) {
            if (auto name = last_name(root); name && watched_name_passes(*name))
                if (auto facts = read_facts(root)) each(root, *facts, store_folder);
            return;
        }
        walk_local_files(root, store_folder,
                         [&](const fs::path& dir, const fs::path::string_type& name, const std::string& folder,
                             const platform::FileStat& f) {
                             if (watched_name_passes(name_text(name)))
                                 each(dir / name, RecordFacts{f.length, f.mtime_ns, f.ctime_ns, f.id}, folder);
                         });
    }

private:
    // f(root, path below it) for every root that holds `file`.
    template <class F>
    void for_rows(const fs::path& file, F&& f) const {
        for (const auto& root : loop_.rescan->roots())
            if (auto below = path_below(root, file)) f(root, std::move(*below));
    }
    // The file's facts as gone up, in the record and on disk.
    void remember(const fs::path& file, const RecordFacts& facts) {
        record_.set(file, facts);
        if (db_) for_rows(file, [&](const fs::path& root, const fs::path& below) { db_->confirm(root, below, facts); });
    }
    void forget_on_disk(const fs::path& gone) {
        if (db_) for_rows(gone, [&](const fs::path& root, const fs::path& below) { db_->erase(root, {below}); });
    }

    void forget_below(const fs::path& gone) {
        record_.erase_below(gone);
        forget_on_disk(gone);
        for (auto it = failed_.lower_bound(gone); it != failed_.end() && is_within(gone, it->first);)
            it = failed_.erase(it);
    }

    // One upload, awaited; its outcome is its own log lines, the record and
    // the failures.
    void upload(const fs::path& file, const std::string& folder) {
        UploadResult r;
        try {
            if (loop_.options.upload_file)
                r = loop_.options.upload_file(loop_.token, file);
            else
                r = upload_synced_file(loop_.token, loop_.base_url, folder, file, *loop_.app, loop_.options.upload);
        } catch (const std::exception& e) {
            r = UploadResult{UploadResult::Outcome::Failed, e.what()};
        }
        using O = UploadResult::Outcome;
        if (r.outcome == O::NotAFile) {  // skipped with its line; nothing to try again
            failed_.erase(file);
            record_.erase(file);
            forget_on_disk(file);
            return;
        }
        if (r.outcome == O::Uploaded || r.outcome == O::Skipped) {
            failed_.erase(file);
            auto now = read_facts(file);
            if (r.length != 0 || r.mtime_ns != 0) {
                // What went up is what the upload read; the rest of the
                // facts are taken now unless the file changed meanwhile.
                RecordFacts sent{r.length, r.mtime_ns};
                if (now && now->length == sent.length && now->mtime_ns == sent.mtime_ns) sent = *now;
                remember(file, sent);
            } else if (now) {
                remember(file, *now);
            }
            return;
        }
        std::string why = r.error.empty() ? "refused by the service" : r.error;
        if (r.outcome != O::Waiting || !failed_.count(file)) failed_[file] = path_text(file.filename()) + ": " + why;
    }

    WatchLoop& loop_;
    UploadCache& cache_;
    std::shared_ptr<RecordDatabase> db_;
    std::shared_ptr<StockBox> box_ = std::make_shared<StockBox>();
    std::set<fs::path> stocking_;
    bool rescan_after_stock_ = false;
    std::vector<fs::path> stocked_;
    WatchRecord record_;
    std::map<fs::path, std::string> failed_;
};

}  // namespace

namespace {

// Watches the lost folders' roots again; the rescan that follows finds what
// changed meanwhile.
void rewatch_lost(Rescan& rescan) {
    auto lost = rescan.lost();
    for (const auto& root : rescan.roots()) {
        bool any = std::any_of(lost.begin(), lost.end(), [&](const fs::path& p) { return is_within(root, p); });
        if (!any || !rescan.rewatch) continue;
        rescan.found_again(root);
        try {
            rescan.rewatch(root);  // folders still out of reach are lost again
        } catch (const std::exception&) {
            rescan.lose({root});
        }
    }
    rescan.settle_told();
}

// Marks a rescan every `period` on the runtime's timers while the rescan
// state lives.
void arm_periodic_rescan(std::weak_ptr<fw::Timers> timers, std::weak_ptr<Rescan> rescan, fw::Millis period) {
    auto t = timers.lock();
    if (!t || period <= fw::Millis::zero()) return;
    try {
        t->after(period, [timers, rescan, period] {
            auto r = rescan.lock();
            if (!r) return;
            r->mark();
            arm_periodic_rescan(timers, rescan, period);
        });
    } catch (const std::exception& e) {
        print_line(std::string("NO PERIODIC RESCAN: ") + e.what());
    }
}

bool set_error(StatusCell& status, const std::optional<std::string>& error) {
    PoisonGuard g(status.lock);
    if (g.poisoned()) return false;
    status.value.error = error;
    return true;
}

}  // namespace

void run_watch_loop(WatchLoop loop) {
    auto timer = loop.options.make_timer ? loop.options.make_timer() : steady_quiet_timer(loop.app->runtime().clock());
    fw::Clock& clock = loop.app->runtime().clock();
    Watched watched(loop);
    if (!loop.rescan) loop.rescan = std::make_shared<Rescan>();
    loop.rescan->take_new_roots();
    for (const auto& root : loop.rescan->roots()) watched.take_stock_of(root);
    loop.rescan->recorded_files = watched.recorded();
    arm_periodic_rescan(loop.app->runtime().timers(), loop.rescan, loop.options.rescan_period);
    auto next_rewatch = clock.now() + lost_rescan_period;

    // The batch: one entry per path (its last change), in the order of
    // their first changes, since `batch_began`. Past batch_path_bound paths
    // it is dropped for a rescan.
    std::vector<FileChange> pending;
    std::unordered_map<std::string, std::size_t> pending_at;
    std::optional<std::chrono::steady_clock::time_point> batch_began;
    bool overflowed = false;
    std::optional<std::string> error;
    for (;;) {
        fw::Millis wait = quiet_period;
        bool due = false;
        if (batch_began) {
            const auto left = *batch_began + longest_batch_delay - clock.now();
            if (left <= left.zero())
                due = true;
            else
                wait = std::min(wait, std::chrono::ceil<fw::Millis>(left));
        }
        std::optional<FileChange> got;
        if (!due && timer->next(*loop.changes, got, wait) == QuietTimer::Wake::Change) {
            if (!batch_began) batch_began = clock.now();
            if (overflowed) continue;  // the rescan finds it
            if (auto at = pending_at.find(got->path); at != pending_at.end()) {
                // Its last change, but a file made in this batch and then
                // written is still new to the pages.
                FileChange& entry = pending[at->second];
                if (!(entry.kind == "created" && got->kind == "modified")) entry = std::move(*got);
            } else if (pending.size() == batch_path_bound) {
                overflowed = true;
                pending.clear();
                pending_at.clear();
                loop.rescan->mark();
            } else {
                pending_at.emplace(got->path, pending.size());
                pending.push_back(std::move(*got));
            }
            continue;
        }
        batch_began.reset();
        overflowed = false;
        pending_at.clear();
        for (const auto& root : loop.rescan->take_removed_roots()) watched.forget_root(root);
        for (const auto& root : loop.rescan->take_new_roots()) watched.take_stock_of(root);
        const bool stocked = watched.merge_stocks();
        std::vector<FileChange> changes = std::exchange(pending, {});
        bool rescan = loop.rescan->take();
        if (!loop.rescan->lost().empty() && clock.now() >= next_rewatch) {
            rewatch_lost(*loop.rescan);
            next_rewatch = clock.now() + lost_rescan_period;
            rescan = true;
        }
        const bool stopped = loop.changes->closed();

        if (!changes.empty() || rescan || stocked) {
            if (!changes.empty()) {
                PoisonGuard g(loop.status->lock);
                if (g.poisoned()) return;
                loop.status->value.pending_files = changes.size();
            }
            if (!changes.empty()) emit_quietly(*loop.app, "sync-changes", to_json(changes));
            watched.handle(changes);
            watched.upload_stocked();
            if (rescan) watched.rescan();
            {
                PoisonGuard g(loop.status->lock);
                if (g.poisoned()) return;
                loop.status->value.pending_files = 0;
                loop.status->value.last_sync = utc_now_rfc3339();
            }
            emit_quietly(*loop.app, "sync-complete", json(nullptr));
        } else if (watched.has_failures() && !stopped) {
            watched.retry();
        }
        loop.rescan->recorded_files = watched.recorded();
        if (auto now_error = watched.error_text(); now_error != error) {
            if (!set_error(*loop.status, now_error)) return;
            error = now_error;
        }
        // A stopped loop has handled what was queued: it ends here.
        if (stopped) return;
    }
}

}  // namespace korvo::sync

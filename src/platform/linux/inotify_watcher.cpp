// The recursive file-system watcher on Linux: inotify, one watch per folder
// (per device and inode, whatever paths lead to it).
// inotify is not recursive by itself, so new folders get their watches as
// they are reported, and what was created inside them before their watch
// existed is reported by walking them.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/file_watcher.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watch_mask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string sys_error(const std::string& what, const fs::path& p, int err) {
    return what + " " + p.string() + ": " + std::strerror(err);
}

// Whether `p` is `root` or lies below it, component by component.
bool within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), re = root.end();
    auto i = p.begin(), ie = p.end();
    for (; r != re; ++r, ++i) {
        if (r->empty() && std::next(r) == re) return true;  // a trailing separator
        if (i == ie || *r != *i) return false;
    }
    return true;
}

class InotifyWatcher final : public FileWatcher {
public:
    explicit InotifyWatcher(WatchHandler handler) : handler_(std::move(handler)) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            int err = errno;
            ::close(fd_);
            throw std::runtime_error(std::string("eventfd: ") + std::strerror(err));
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~InotifyWatcher() override {
        stop_ = true;
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
        ::close(fd_);
    }

    void watch(const fs::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(sys_error("cannot watch", path, errno));
        std::vector<fs::path> unwatched;
        watch_locked(path, st, unwatched);
        if (!unwatched.empty()) report(WatchKind::Unwatched, std::move(unwatched));
    }

    void watch_locked(const fs::path& path, const struct stat& st, std::vector<fs::path>& unwatched) {
        std::lock_guard lk(m_);
        if (!S_ISDIR(st.st_mode)) {
            int wd = inotify_add_watch(fd_, path.c_str(), watch_mask);
            if (wd < 0) throw std::runtime_error(sys_error("cannot watch", path, errno));
            add_path(wd, path, st, true);
        } else {
            int wd = inotify_add_watch(fd_, path.c_str(), watch_mask | IN_ONLYDIR);
            if (wd < 0) throw std::runtime_error(sys_error("cannot watch", path, errno));
            add_path(wd, path, st, false);
            add_below(path, nullptr, unwatched);
        }
        roots_.insert(path);
    }

    void unwatch(const fs::path& path) override {
        std::lock_guard lk(m_);
        bool found = roots_.erase(path) != 0;
        // Folders below another root stay watched for that root.
        found = drop_paths([&](const fs::path& p) { return within(path, p) && !under_other_root(p); }) || found;
        if (!found) throw std::runtime_error("not watched: " + path.string());
    }

    std::size_t watch_count() const override {
        std::lock_guard lk(m_);
        return paths_.size();
    }

private:
    // One system watch: the kernel keeps one per file (device and inode),
    // whichever path reached it, so it holds every path that leads to it
    // from a root (a folder and a link to it, both watched); each event is
    // told under each of them.
    struct Watched {
        std::vector<fs::path> paths;
        dev_t dev = 0;
        ino_t ino = 0;
        bool is_file = false;  // a root that is a file: its events carry no name
    };

    void add_path(int wd, const fs::path& p, const struct stat& st, bool is_file) {
        Watched& w = paths_[wd];
        if (w.paths.empty()) {
            w.dev = st.st_dev;
            w.ino = st.st_ino;
            w.is_file = is_file;
        }
        if (std::find(w.paths.begin(), w.paths.end(), p) == w.paths.end()) w.paths.push_back(p);
    }

    // Takes the paths that `drop` picks out of every watch; a watch that no
    // path leads to any more ends. Whether any was taken. Call with m_ held.
    template <class F>
    bool drop_paths(F&& drop) {
        bool any = false;
        for (auto it = paths_.begin(); it != paths_.end();) {
            auto& ps = it->second.paths;
            const std::size_t before = ps.size();
            std::erase_if(ps, drop);
            any = any || ps.size() != before;
            if (ps.empty()) {
                inotify_rm_watch(fd_, it->first);
                it = paths_.erase(it);
            } else {
                ++it;
            }
        }
        return any;
    }

    bool under_other_root(const fs::path& p) const {
        for (const auto& r : roots_)
            if (within(r, p)) return true;
        return false;
    }

    // Adds watches to every folder below `dir` (links to folders followed,
    // each folder once). With `found`, every entry met is collected, for
    // the creations that happened before the watches existed. Folders that
    // cannot be read or watched are left out. Call with m_ held.
    void add_below(const fs::path& dir, std::vector<fs::path>* found, std::vector<fs::path>& unwatched) {
        std::set<std::pair<dev_t, ino_t>> seen;
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
        std::vector<fs::path> todo{dir};
        while (!todo.empty()) {
            fs::path d = std::move(todo.back());
            todo.pop_back();
            DIR* h = ::opendir(d.c_str());
            if (!h) continue;
            while (dirent* e = ::readdir(h)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                fs::path p = d / e->d_name;
                if (found) found->push_back(p);
                if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN && e->d_type != DT_DIR) continue;
                if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                if (!seen.insert({st.st_dev, st.st_ino}).second) continue;  // a link loop, or met twice
                int wd = inotify_add_watch(fd_, p.c_str(), watch_mask | IN_ONLYDIR);
                if (wd < 0) {
                    unwatched.push_back(std::move(p));
                    continue;
                }
                add_path(wd, p, st, false);
                todo.push_back(std::move(p));
            }
            ::closedir(h);
        }
    }

    // After an overflow: folders made meanwhile may lack their watches.
    void rewatch_roots() {
        std::vector<fs::path> unwatched;
        {
            std::lock_guard lk(m_);
            for (const auto& r : roots_) {
                auto it = std::find_if(paths_.begin(), paths_.end(), [&](auto& w) {
                    return std::find(w.second.paths.begin(), w.second.paths.end(), r) != w.second.paths.end();
                });
                if (it != paths_.end() && !it->second.is_file) add_below(r, nullptr, unwatched);
            }
        }
        if (!unwatched.empty()) report(WatchKind::Unwatched, std::move(unwatched));
    }

    void report(WatchKind kind, std::vector<fs::path> paths) {
        WatchReport r;
        r.kind = kind;
        r.paths = std::move(paths);
        handler_(r);
    }

    void serve() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (!stop_) {
            int n = ::poll(fds, 2, -1);
            if (stop_) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                WatchReport r;
                r.error = std::string("poll: ") + std::strerror(errno);
                handler_(r);
                break;
            }
            if (!(fds[0].revents & POLLIN)) continue;
            for (;;) {
                ssize_t len = ::read(fd_, buf, sizeof buf);
                if (len <= 0) {
                    if (len < 0 && errno != EAGAIN && errno != EINTR) {
                        WatchReport r;
                        r.error = std::string("read: ") + std::strerror(errno);
                        handler_(r);
                    }
                    break;
                }
                for (char* p = buf; p < buf + len;) {
                    auto* ev = reinterpret_cast<inotify_event*>(p);
                    handle(*ev);
                    p += sizeof(inotify_event) + ev->len;
                }
            }
        }
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            rewatch_roots();
            report(WatchKind::Rescan, {});
            return;
        }
        std::vector<fs::path> paths;  // the event under each path that leads to it
        std::vector<fs::path> roots;  // those of the watch's own paths that are roots
        {
            std::lock_guard lk(m_);
            auto it = paths_.find(ev.wd);
            if (it == paths_.end()) return;
            if (ev.mask & IN_IGNORED) {
                paths_.erase(it);
                return;
            }
            const bool named = ev.len > 0 && ev.name[0] != '\0';
            for (const auto& p : it->second.paths) {
                paths.push_back(named ? p / ev.name : p);
                if (roots_.count(p)) roots.push_back(p);
            }
        }
        const bool dir = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            report(ev.mask & IN_CREATE ? WatchKind::Create : WatchKind::Modify, paths);
            if (dir) {
                std::vector<fs::path> found, unwatched;
                {
                    std::lock_guard lk(m_);
                    for (const auto& path : paths) {
                        struct stat st {};
                        int wd = inotify_add_watch(fd_, path.c_str(), watch_mask | IN_ONLYDIR);
                        if (wd >= 0 && ::stat(path.c_str(), &st) == 0) {
                            add_path(wd, path, st, false);
                            add_below(path, &found, unwatched);
                        } else {
                            if (wd >= 0 && !paths_.count(wd)) inotify_rm_watch(fd_, wd);
                            unwatched.push_back(path);
                        }
                    }
                }
                if (!found.empty()) report(WatchKind::Create, std::move(found));
                if (!unwatched.empty()) report(WatchKind::Unwatched, std::move(unwatched));
            }
        } else if (ev.mask & IN_MOVED_FROM) {
            report(WatchKind::Modify, paths);
            if (dir)
                for (const auto& path : paths) forget_below(path);
        } else if (ev.mask & IN_DELETE) {
            report(WatchKind::Remove, std::move(paths));
        } else if (ev.mask & IN_DELETE_SELF) {
            // A folder below a root is already reported by its parent. A
            // root that is gone reports nothing more: it is told as
            // unwatched, so that it is watched again once it is back.
            if (!roots.empty()) {
                {
                    std::lock_guard lk(m_);
                    for (const auto& r : roots) roots_.erase(r);
                }
                report(WatchKind::Remove, roots);
                report(WatchKind::Unwatched, std::move(roots));
            }
        } else if (ev.mask & IN_MOVE_SELF) {
            // A root moved away: its watches would go on reporting under the
            // old name. They end, and the root is told as unwatched. A root
            // whose path still leads to the file (another path to it moved)
            // stays.
            std::vector<fs::path> gone;
            {
                std::lock_guard lk(m_);
                auto it = paths_.find(ev.wd);
                for (const auto& r : roots) {
                    struct stat st {};
                    if (it != paths_.end() && ::stat(r.c_str(), &st) == 0 && st.st_dev == it->second.dev &&
                        st.st_ino == it->second.ino)
                        continue;
                    gone.push_back(r);
                }
                for (const auto& r : gone) roots_.erase(r);
                for (const auto& r : gone)
                    drop_paths([&](const fs::path& p) { return within(r, p) && !under_other_root(p); });
            }
            if (!gone.empty()) report(WatchKind::Unwatched, std::move(gone));
        } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
            report(WatchKind::Modify, std::move(paths));
        }
    }

    // A folder moved away: its watches would report under a stale name.
    void forget_below(const fs::path& dir) {
        std::lock_guard lk(m_);
        drop_paths([&](const fs::path& p) { return within(dir, p) && roots_.count(p) == 0; });
    }

    WatchHandler handler_;
    int fd_ = -1;
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::unordered_map<int, Watched> paths_;
    std::set<fs::path> roots_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatcher> make_file_watcher(WatchHandler handler) {
    return std::make_unique<InotifyWatcher>(std::move(handler));
}

}  // namespace korvo::platform

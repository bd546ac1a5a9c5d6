// The recursive file-system watcher on Linux: inotify, one watch per folder.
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
            paths_[wd] = {path, true};
        } else {
            int wd = inotify_add_watch(fd_, path.c_str(), watch_mask | IN_ONLYDIR);
            if (wd < 0) throw std::runtime_error(sys_error("cannot watch", path, errno));
            paths_[wd] = {path, false};
            add_below(path, nullptr, unwatched);
        }
        roots_.insert(path);
    }

    void unwatch(const fs::path& path) override {
        std::lock_guard lk(m_);
        bool found = roots_.erase(path) != 0;
        for (auto it = paths_.begin(); it != paths_.end();) {
            // Folders below another root stay watched for that root.
            if (within(path, it->second.path) && !under_other_root(it->second.path)) {
                inotify_rm_watch(fd_, it->first);
                it = paths_.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        if (!found) throw std::runtime_error("not watched: " + path.string());
    }

    std::size_t watch_count() const override {
        std::lock_guard lk(m_);
        return paths_.size();
    }

private:
    struct Watched {
        fs::path path;
        bool is_file = false;  // a root that is a file: its events carry no name
    };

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
                bool is_dir = e->d_type == DT_DIR;
                if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN || is_dir) {
                    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;  // a link loop, or met twice
                    is_dir = true;
                }
                if (!is_dir) continue;
                int wd = inotify_add_watch(fd_, p.c_str(), watch_mask | IN_ONLYDIR);
                if (wd < 0) {
                    unwatched.push_back(std::move(p));
                    continue;
                }
                paths_[wd] = {p, false};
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
                auto it = std::find_if(paths_.begin(), paths_.end(), [&](auto& w) { return w.second.path == r; });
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
        fs::path path;
        bool is_root = false;
        {
            std::lock_guard lk(m_);
            auto it = paths_.find(ev.wd);
            if (it == paths_.end()) return;
            if (ev.mask & IN_IGNORED) {
                paths_.erase(it);
                return;
            }
            path = ev.len > 0 && ev.name[0] != '\0' ? it->second.path / ev.name : it->second.path;
            is_root = roots_.count(it->second.path) != 0;
        }
        const bool dir = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            report(ev.mask & IN_CREATE ? WatchKind::Create : WatchKind::Modify, {path});
            if (dir) {
                std::vector<fs::path> found, unwatched;
                {
                    std::lock_guard lk(m_);
                    int wd = inotify_add_watch(fd_, path.c_str(), watch_mask | IN_ONLYDIR);
                    if (wd >= 0) {
                        paths_[wd] = {path, false};
                        add_below(path, &found, unwatched);
                    } else {
                        unwatched.push_back(path);
                    }
                }
                if (!found.empty()) report(WatchKind::Create, std::move(found));
                if (!unwatched.empty()) report(WatchKind::Unwatched, std::move(unwatched));
            }
        } else if (ev.mask & IN_MOVED_FROM) {
            report(WatchKind::Modify, {path});
            if (dir) forget_below(path);
        } else if (ev.mask & IN_DELETE) {
            report(WatchKind::Remove, {path});
        } else if (ev.mask & IN_DELETE_SELF) {
            // A folder below a root is already reported by its parent. A
            // root that is gone reports nothing more: it is told as
            // unwatched, so that it is watched again once it is back.
            if (is_root) {
                {
                    std::lock_guard lk(m_);
                    roots_.erase(path);
                }
                report(WatchKind::Remove, {path});
                report(WatchKind::Unwatched, {path});
            }
        } else if (ev.mask & IN_MOVE_SELF) {
            // A root moved away: its watches would go on reporting under the
            // old name. They end, and the root is told as unwatched.
            if (is_root) {
                {
                    std::lock_guard lk(m_);
                    roots_.erase(path);
                    for (auto it = paths_.begin(); it != paths_.end();) {
                        if (within(path, it->second.path) && !under_other_root(it->second.path)) {
                            inotify_rm_watch(fd_, it->first);
                            it = paths_.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
                report(WatchKind::Unwatched, {path});
            }
        } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
            report(WatchKind::Modify, {path});
        }
    }

    // A folder moved away: its watches would report under a stale name.
    void forget_below(const fs::path& dir) {
        std::lock_guard lk(m_);
        for (auto it = paths_.begin(); it != paths_.end();) {
            if (within(dir, it->second.path) && roots_.count(it->second.path) == 0) {
                inotify_rm_watch(fd_, it->first);
                it = paths_.erase(it);
            } else {
                ++it;
            }
        }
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

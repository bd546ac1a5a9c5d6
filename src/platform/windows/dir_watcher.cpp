// The recursive file-system watcher on Windows: ReadDirectoryChangesW with
// the subtree flag, one directory handle per watched root, all completed on
// one I/O completion port served by the watcher's own thread. Watch and
// unwatch requests are handed to that thread, which owns every handle and
// buffer, so no read is left running on a thread that may end. The system
// reports a folder moved into the tree as one name, so a folder that comes
// in is walked and what it already holds is reported as created.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/win_text.hpp"
#include "platform/file_watcher.hpp"
#include "platform/windows/win_error.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr ULONG_PTR stop_key = 1;
constexpr ULONG_PTR control_key = 2;
constexpr ULONG_PTR first_root_key = 16;
constexpr DWORD notify_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD buffer_bytes = 64 * 1024;  // the most a network share takes

struct Request {
    bool watch = true;
    fs::path path;
    std::promise<void> done;  // holds what the request threw, for the caller to throw
};

// A path in an error's text. A name may hold what is no text at all (NTFS
// takes an unpaired surrogate), which path::string() refuses with an
// exception; here it becomes U+FFFD.
std::string shown(const fs::path& p) { return base::narrow(p.native()); }

struct Root {
    fs::path path;        // as asked
    fs::path dir;         // the folder read: the path, or a file's parent
    std::wstring only;    // a file watched alone: its name in `dir`
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    std::vector<DWORD> buffer = std::vector<DWORD>(buffer_bytes / sizeof(DWORD));  // DWORD-aligned
    bool closing = false;
};

class DirWatcher final : public FileWatcher {
public:
    explicit DirWatcher(WatchHandler handler) : handler_(std::move(handler)) {
        port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        if (!port_) throw win_error("CreateIoCompletionPort");
        thread_ = std::thread([this] { serve(); });
    }

    ~DirWatcher() override {
        PostQueuedCompletionStatus(port_, 0, stop_key, nullptr);
        thread_.join();
        CloseHandle(port_);
    }

    void watch(const fs::path& path) override { ask(true, path); }
    void unwatch(const fs::path& path) override { ask(false, path); }
    std::size_t watch_count() const override { return count_.load(); }

private:
    void ask(bool watch, const fs::path& path) {
        auto* r = new Request{watch, path, {}};
        auto answer = r->done.get_future();
        if (!PostQueuedCompletionStatus(port_, 0, control_key, reinterpret_cast<OVERLAPPED*>(r))) {
            delete r;
            throw win_error("PostQueuedCompletionStatus");
        }
        answer.get();  // throws what the watcher's thread met: this folder's failure
    }

    bool issue(Root& r) {
        ZeroMemory(&r.ov, sizeof r.ov);
        return ReadDirectoryChangesW(r.handle, r.buffer.data(), buffer_bytes, r.only.empty() ? TRUE : FALSE,
                                     notify_filter, nullptr, &r.ov, nullptr) != 0;
    }

    // Throws with the reason; a root is kept only once its read is under
    // way, and one whose read could not start is freed again.
    void add(const fs::path& path) {
        // A path watched already keeps its one watch, as inotify does: its
        // changes are not reported twice.
        for (const auto& [key, r] : roots_)
            if (!r->closing && r->path == path) return;
        DWORD attrs = GetFileAttributesW(path.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) {
            DWORD e = GetLastError();
            throw win_error("cannot watch " + shown(path), e);
        }
        auto root = std::make_unique<Root>();
        root->path = path;
        root->dir = path;
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            root->dir = path.parent_path();
            root->only = path.filename().wstring();
        }
        HANDLE handle = CreateFileW(root->dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            throw win_error("cannot watch " + shown(path), e);
        }
        root->handle = handle;
        Root& r = *root;
        const ULONG_PTR key = next_key_;
        try {
            roots_.emplace(key, std::move(root));
        } catch (...) {
            CloseHandle(handle);
            throw;
        }
        ++next_key_;
        if (!CreateIoCompletionPort(handle, port_, key, 0) || !issue(r)) {
            DWORD e = GetLastError();
            CloseHandle(handle);
            roots_.erase(key);
            throw win_error("cannot watch " + shown(path), e);
        }
        ++count_;
    }

    void remove(const fs::path& path) {
        bool found = false;
        for (auto& [key, r] : roots_)
            if (!r->closing && r->path == path) {
                found = true;
                close(*r);
            }
        if (!found) throw std::runtime_error("not watched: " + shown(path));
    }

    // Cancels the root's read; its completion frees it.
    void close(Root& r) {
        r.closing = true;
        --count_;
        CancelIoEx(r.handle, &r.ov);
    }

    // Frees a root whose read is not pending.
    void drop(std::map<ULONG_PTR, std::unique_ptr<Root>>::iterator it) {
        if (!it->second->closing) --count_;
        CloseHandle(it->second->handle);
        roots_.erase(it);
    }

    void report(WatchKind kind, std::vector<fs::path> paths) {
        WatchReport rep;
        rep.kind = kind;
        rep.paths = std::move(paths);
        handler_(rep);
    }

    // Reports everything below a folder that has just come into the tree.
    // Errors (the folder already gone, a part unreadable) end the walk quietly.
    void report_contents(const fs::path& folder) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) report(WatchKind::Create, {it->path()});
    }

    void deliver(Root& r, DWORD bytes) {
        if (bytes == 0) {  // the buffer overflowed: reports were dropped
            report(WatchKind::Rescan, {});
            return;
        }
        const auto* base = reinterpret_cast<const BYTE*>(r.buffer.data());
        for (DWORD offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            if (r.only.empty() || _wcsicmp(name.c_str(), r.only.c_str()) == 0) {
                WatchKind kind = WatchKind::Other;
                switch (info->Action) {
                    case FILE_ACTION_ADDED: kind = WatchKind::Create; break;
                    case FILE_ACTION_REMOVED: kind = WatchKind::Remove; break;
                    case FILE_ACTION_MODIFIED:
                    case FILE_ACTION_RENAMED_OLD_NAME:
                    case FILE_ACTION_RENAMED_NEW_NAME: kind = WatchKind::Modify; break;
                    default: break;
                }
                fs::path path = r.dir / name;
                report(kind, {path});
                if (r.only.empty() &&
                    (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_RENAMED_NEW_NAME))
                    report_contents(path);
            }
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }

    void serve() {
        bool stopping = false;
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
            DWORD err = ok ? ERROR_SUCCESS : GetLastError();
            if (key == stop_key) {
                stopping = true;
                for (auto& [k, r] : roots_)
                    if (!r->closing) close(*r);
            } else if (key == control_key) {
                // What a request throws (its error, or memory running out)
                // is that folder's failure, thrown again to the caller.
                std::unique_ptr<Request> req(reinterpret_cast<Request*>(ov));
                try {
                    if (req->watch) add(req->path);
                    else remove(req->path);
                    req->done.set_value();
                } catch (...) {
                    req->done.set_exception(std::current_exception());
                }
            } else if (auto it = roots_.find(key); it != roots_.end()) {
                Root& r = *it->second;
                if (r.closing) {
                    drop(it);
                } else if (!ok && err != ERROR_NOTIFY_ENUM_DIR) {
                    if (err == ERROR_ACCESS_DENIED) {
                        // The watched folder went away: watched again once it is back.
                        report(WatchKind::Remove, {r.path});
                        report(WatchKind::Unwatched, {r.path});
                    } else {
                        WatchReport rep;
                        rep.error = win_error("ReadDirectoryChangesW", err).what();
                        handler_(rep);
                    }
                    drop(it);  // no read is pending
                } else {
                    // ERROR_NOTIFY_ENUM_DIR: the system could not keep every change.
                    if (ok) deliver(r, bytes);
                    else report(WatchKind::Rescan, {});
                    if (!issue(r)) {
                        WatchReport rep;
                        rep.error = win_error("ReadDirectoryChangesW").what();
                        handler_(rep);
                        drop(it);
                    }
                }
            }
            if (stopping && roots_.empty()) return;
        }
    }

    WatchHandler handler_;
    HANDLE port_ = nullptr;
    std::map<ULONG_PTR, std::unique_ptr<Root>> roots_;  // the watcher thread's alone
    ULONG_PTR next_key_ = first_root_key;
    std::atomic<std::size_t> count_{0};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatcher> make_file_watcher(WatchHandler handler) {
    return std::make_unique<DirWatcher>(std::move(handler));
}

}  // namespace korvo::platform

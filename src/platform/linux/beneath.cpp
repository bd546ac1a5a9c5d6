/*
 * Reaches files below a root folder through descriptors, one name at a time, and refuses symbolic
 * links and regular files with more than one name. walk turns the relative path into checked names
 * and opens the root and each folder on the way with O_NOFOLLOW. It hands back the last folder's
 * descriptor with the final name, and open_beneath, stat_beneath, read_dir_beneath and
 * write_file_beneath act on that name relative to it. Failures throw OsError with the errno, or
 * runtime_error for links and for names that are not allowed.
 */
#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

#include "base/sys.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int code) { throw base::sys::OsError(code); }

[[noreturn]] void link_met() { throw std::runtime_error("the path leads through a link, which is not followed"); }

// Owns one descriptor and closes it when destroyed. It is move-only, and release() hands ownership
// away, as fdopendir needs.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Each component must be a plain name. An empty part (from a trailing separator), "." or ".."
// would let the walk stay put or climb out, so they throw instead of being resolved. An absolute
// path fails too, because its root part holds '/'.
std::vector<std::string> names_of(const fs::path& relative) {
    std::vector<std::string> out;
    for (const auto& part : relative) {
        std::string s = part.string();
        if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos)
            throw std::runtime_error("the path holds a name that is not allowed: `" + s + "`");
        out.push_back(std::move(s));
    }
    return out;
}

// Opens `name` inside `dir` as a folder, never following a link.
Fd open_dir_at(int dir, const std::string& name) {
    // O_NOFOLLOW refuses a link as the last name with ELOOP, and O_DIRECTORY refuses a non-folder
    // with ENOTDIR. The fstatat afterwards tells a link apart so that it gets its own message; any
    // other failure keeps its errno.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        struct stat st {};
        if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            link_met();
        fail(e);
    }
    return Fd(fd);
}

Fd open_root(const fs::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) link_met();
        fail(errno);
    }
    return Fd(fd);
}

// The folder that holds the last name, and that name (empty for the root).
struct Walked {
    Fd dir;
    std::string name;
};

Walked walk(const fs::path& root, const fs::path& relative) {
    auto names = names_of(relative);
    Fd dir = open_root(root);
    if (names.empty()) return {std::move(dir), {}};
    // Every name but the last is opened as a folder, each relative to the one before, so a link or
    // a rename higher up cannot redirect the walk once a folder is open. Assigning the new Fd
    // closes the previous folder.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) dir = open_dir_at(dir.get(), names[i]);
    return {std::move(dir), names.back()};
}

FileFacts facts_of(const struct stat& st) {
    FileFacts f;
    f.is_file = S_ISREG(st.st_mode);
    f.is_dir = S_ISDIR(st.st_mode);
    f.is_symlink = S_ISLNK(st.st_mode);
    f.size = static_cast<std::uint64_t>(st.st_size);
    // Whole milliseconds, with the rest of the nanoseconds cut off: 5 s and 1'999'999 ns give
    // 5001.
    auto ms = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000; };
    f.mtime_ms = ms(st.st_mtim);
    f.atime_ms = ms(st.st_atim);
    f.ctime_ms = ms(st.st_ctim);
    f.mode = st.st_mode;
    // A file counts as read-only when no write bit is set for anyone: 0444 counts, 0644 does not.
    f.readonly = (st.st_mode & 0222) == 0;
    f.nlink = st.st_nlink;
    return f;
}

// A file met through a name of ours must be a plain file with one name: a
// second name (a hard link) may lie anywhere, outside the checked folder too.
void check_single_file(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("the path names no regular file");
    if (st.st_nlink > 1) throw std::runtime_error("the file has more than one name (a hard link), which is not followed");
}

// Throws the errno on failure.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

class LinuxFile final : public BeneathFile {
public:
    explicit LinuxFile(Fd fd) : fd_(std::move(fd)) {}
    std::size_t read(char* out, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd_.get(), out, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) fail(errno);
        }
    }
    void write(std::string_view data) override { write_all(fd_.get(), data); }
    FileFacts facts() const override {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) fail(errno);
        return facts_of(st);
    }

private:
    Fd fd_;
};

std::string temp_name(const std::string& name) {
    // One generator per thread, so concurrent writers need no lock. The name is hidden by a
    // leading dot and ends in twelve random hex digits after .korvo-, for example
    // .notes.txt.korvo- followed by the digits.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const char* hex = "0123456789abcdef";
    std::string s = "." + name + ".korvo-";
    for (int i = 0; i < 12; ++i) s += hex[rng() % 16];
    return s;
}

}  // namespace

std::unique_ptr<BeneathFile> open_beneath(const fs::path& root, const fs::path& relative, const OpenOptions& o) {
    auto w = walk(root, relative);
    if (w.name.empty()) throw std::runtime_error("the path names no regular file");
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool writes = o.write || o.append;
    // Read together with a write mode gives O_RDWR, a write mode alone gives O_WRONLY, and
    // anything else, all options false included, gives O_RDONLY.
    flags |= o.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (o.append) flags |= O_APPEND;
    if (o.create_new) flags |= O_CREAT | O_EXCL;
    else if (o.create) flags |= O_CREAT;
    // Checked before anything is opened, so a request without write access never creates a file.
    if ((o.create || o.create_new || o.truncate) && !writes)
        throw std::runtime_error("creating or truncating a file needs write or append access");
    int fd = ::openat(w.dir.get(), w.name.c_str(), flags, 0644);
    if (fd < 0) {
        if (errno == ELOOP) link_met();
        fail(errno);
    }
    Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail(errno);
    check_single_file(st);
    // Opened without blocking so that a FIFO could not hold the call; plain
    // files from here on.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    // Truncating only after check_single_file, rather than through O_TRUNC at open, means a file
    // with a second name is refused before its contents are lost.
    if (o.truncate && ::ftruncate(file.get(), 0) != 0) fail(errno);
    return std::make_unique<LinuxFile>(std::move(file));
}

FileFacts stat_beneath(const fs::path& root, const fs::path& relative) {
    auto w = walk(root, relative);
    struct stat st {};
    if (w.name.empty()) {
        if (::fstat(w.dir.get(), &st) != 0) fail(errno);
        return facts_of(st);
    }
    if (::fstatat(w.dir.get(), w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
    if (S_ISLNK(st.st_mode)) link_met();
    // Folders pass as they are. Anything else must be a regular file with one name, so a FIFO or a
    // device throws.
    if (!S_ISDIR(st.st_mode)) check_single_file(st);
    return facts_of(st);
}

std::vector<DirEntry> read_dir_beneath(const fs::path& root, const fs::path& relative) {
    auto w = walk(root, relative);
    Fd dir = w.name.empty() ? std::move(w.dir) : open_dir_at(w.dir.get(), w.name);
    // On success the DIR takes over the descriptor and closedir will close it, so the Fd must let
    // go. On failure the Fd still closes it.
    DIR* d = ::fdopendir(dir.get());
    if (!d) fail(errno);
    dir.release();
    std::vector<DirEntry> out;
    int e = 0;
    for (;;) {
        // Only readdir's own failure ends the listing, so errno is cleared
        // before each call: an entry that cannot be examined is not one.
        errno = 0;
        dirent* ent = ::readdir(d);
        if (!ent) {
            e = errno;
            break;
        }
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.name = name;
        struct stat st {};
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.is_file = S_ISREG(st.st_mode);
            entry.is_dir = S_ISDIR(st.st_mode);
            entry.is_symlink = S_ISLNK(st.st_mode);
        } else if (errno == ENOENT) {
            continue;  // removed while the folder was being listed
        } else {
            // A folder that may be read but not searched (no x right): the
            // entry's kind as the folder itself records it, where it does.
            entry.is_file = ent->d_type == DT_REG;
            entry.is_dir = ent->d_type == DT_DIR;
            entry.is_symlink = ent->d_type == DT_LNK;
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    // A readdir failure is thrown only after closedir, so the handle is not leaked; the entries
    // gathered so far are dropped.
    if (e != 0) fail(e);
    return out;
}

void write_file_beneath(const fs::path& root, const fs::path& relative, std::string_view data, bool create,
                        bool create_new) {
    auto w = walk(root, relative);
    if (w.name.empty()) throw std::runtime_error("the path names no regular file");
    struct stat st {};
    mode_t mode = 0644;
    // An existing name must be a regular file with one name, and it lends its permission bits to
    // the new content. A missing name needs create or create_new, and the new file then gets 0644.
    if (::fstatat(w.dir.get(), w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) link_met();
        if (create_new) fail(EEXIST);
        check_single_file(st);
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        fail(errno);
    } else if (!create && !create_new) {
        fail(ENOENT);
    }
    std::string tmp = temp_name(w.name);
    // The content goes to a fresh temporary name in the same folder, made with O_EXCL and mode
    // 0600, so the target is never seen half written and the rename below stays within one file
    // system.
    int fd = ::openat(w.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno);
    Fd file(fd);
    // Removes the temporary name and throws; the Fd still closes the descriptor as the exception
    // unwinds.
    auto discard = [&](int code) {
        ::unlinkat(w.dir.get(), tmp.c_str(), 0);
        fail(code);
    };
    try {
        write_all(file.get(), data);
    } catch (const base::sys::OsError& e) {
        discard(e.code);
    }
    // fchmod sets the bits exactly, without the umask, and fsync makes the data durable before the
    // name points at it.
    if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) discard(errno);
    // linkat fails with EEXIST when the name already exists, where renameat would replace it.
    // After linking, the temporary name is removed, so the file is left with one name again.
    if (create_new) {
        // Never replaces a name that appeared meanwhile.
        if (::linkat(w.dir.get(), tmp.c_str(), w.dir.get(), w.name.c_str(), 0) != 0) discard(errno);
        ::unlinkat(w.dir.get(), tmp.c_str(), 0);
    } else if (::renameat(w.dir.get(), tmp.c_str(), w.dir.get(), w.name.c_str()) != 0) {
        discard(errno);
    }
    ::fsync(w.dir.get());
}

}  // namespace korvo::platform

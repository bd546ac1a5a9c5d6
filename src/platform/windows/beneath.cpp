// Files beneath a checked folder on Windows. Each component of the path is
// looked at before use and a reparse point (link or junction) refuses the
// call; unlike the Linux road the names are not opened relative to a held
// folder handle, so a link swapped in between the look and the open is not
// caught here.
#include "platform/beneath.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "base/sys.hpp"
#include "base/file_writer.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

// Builds the full path one component at a time and asks after each step whether that prefix is a
// link. The root itself is checked first. A failed query leaves is_symlink false and the walk goes
// on.
fs::path checked(const fs::path& root, const fs::path& relative) {
    fs::path at = root;
    std::error_code ec;
    if (fs::is_symlink(at, ec)) throw std::runtime_error("the path leads through a link, which is not followed");
    for (const auto& part : relative) {
        auto s = part.string();
        // Empty, dot, dot-dot and rooted components are refused, so the joined path cannot climb
        // out of root or jump to another drive.
        if (s.empty() || s == "." || s == ".." || part.has_root_name() || part.has_root_directory())
            throw std::runtime_error("the path holds a name that is not allowed: `" + s + "`");
        at /= part;
        if (fs::is_symlink(at, ec)) throw std::runtime_error("the path leads through a link, which is not followed");
    }
    return at;
}

// Milliseconds since the file clock's own epoch, not since the Unix epoch.
std::int64_t ms(fs::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Only the first status call throws. Later failures for size, time or link count fall through with
// whatever the call returned.
FileFacts facts_at(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec) throw base::sys::OsError(ec.value());
    FileFacts f;
    f.is_file = fs::is_regular_file(st);
    f.is_dir = fs::is_directory(st);
    f.size = f.is_file ? fs::file_size(p, ec) : 0;
    f.mtime_ms = ms(fs::last_write_time(p, ec));
    f.mode = static_cast<std::uint32_t>(st.permissions());
    // Read-only here means that the owner write bit is missing from the permissions
    // std::filesystem reports.
    f.readonly = (st.permissions() & fs::perms::owner_write) == fs::perms::none;
    f.nlink = fs::hard_link_count(p, ec);
    return f;
}

// Refuses anything but a regular file with a single name, so a second hard link elsewhere cannot
// be reached through a path under root.
void check_single_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) throw std::runtime_error("the path names no regular file");
    if (fs::hard_link_count(p, ec) > 1)
        throw std::runtime_error("the file has more than one name (a hard link), which is not followed");
}

class WinFile final : public BeneathFile {
public:
    WinFile(fs::path path, std::fstream f) : path_(std::move(path)), f_(std::move(f)) {}
    // Returns the bytes actually read, fewer at end of file. clear() resets the eof and fail bits
    // a short read sets, so later reads and writes on the same stream still work.
    std::size_t read(char* out, std::size_t size) override {
        f_.read(out, static_cast<std::streamsize>(size));
        auto n = static_cast<std::size_t>(f_.gcount());
        f_.clear();
        return n;
    }
    // Flushes after each write, so a failure shows up here rather than at close.
    void write(std::string_view data) override {
        f_.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!f_.flush()) throw std::runtime_error("the file cannot be written");
    }
    // Facts are looked up again by path on each call, not taken from the open stream.
    FileFacts facts() const override { return facts_at(path_); }

private:
    fs::path path_;
    mutable std::fstream f_;
};

}  // namespace

// A create_new request on an existing name and a plain open of a missing name fail before anything
// is opened. An existing name must pass check_single_file.
std::unique_ptr<BeneathFile> open_beneath(const fs::path& root, const fs::path& relative, const OpenOptions& o) {
    auto p = checked(root, relative);
    std::error_code ec;
    bool exists = fs::exists(p, ec);
    if (o.create_new && exists) throw base::sys::OsError(80);  // ERROR_FILE_EXISTS
    if (!exists && !o.create && !o.create_new) throw base::sys::OsError(2);  // ERROR_FILE_NOT_FOUND
    if (exists) check_single_file(p);
    std::ios::openmode mode = std::ios::binary;
    if (o.read) mode |= std::ios::in;
    if (o.write || o.append) mode |= std::ios::out;
    if (o.append) mode |= std::ios::app;
    if (o.truncate) mode |= std::ios::trunc;
    // fstream cannot create a file when std::ios::in is set, so a missing file is made empty first
    // by a short-lived ofstream.
    if (!exists) {
        std::ofstream(p, std::ios::binary);
    } else if (!o.truncate && (mode & std::ios::out) && !(mode & std::ios::app)) {
        mode |= std::ios::in;  // keep the contents
    }
    std::fstream f(p, mode);
    if (!f) throw std::runtime_error("the file cannot be opened");
    return std::make_unique<WinFile>(p, std::move(f));
}

FileFacts stat_beneath(const fs::path& root, const fs::path& relative) {
    auto p = checked(root, relative);
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A missing name is the system's not-found, as on Linux.
    if (st.type() == fs::file_type::not_found) throw base::sys::OsError(base::sys::error_not_found);
    // Directories are allowed. Any other kind goes through check_single_file and is refused unless
    // it is a regular file with one name.
    if (!fs::is_directory(st)) check_single_file(p);
    return facts_at(p);
}

std::vector<DirEntry> read_dir_beneath(const fs::path& root, const fs::path& relative) {
    auto p = checked(root, relative);
    std::vector<DirEntry> out;
    // Lists only the top level of the checked folder. Errors from the iterator itself throw.
    for (const auto& e : fs::directory_iterator(p)) {
        DirEntry d;
        d.name = base::sys::utf8_text(e.path().filename());
        std::error_code ec;
        d.is_symlink = e.is_symlink(ec);
        // A link entry is reported as neither a folder nor a file, whatever it points to.
        d.is_dir = !d.is_symlink && e.is_directory(ec);
        d.is_file = !d.is_symlink && e.is_regular_file(ec);
        out.push_back(std::move(d));
    }
    return out;
}

// Applies the same existence rules as open_beneath, but the content goes through AtomicFileWriter,
// so the write is committed only after all data is given.
void write_file_beneath(const fs::path& root, const fs::path& relative, std::string_view data, bool create,
                        bool create_new) {
    auto p = checked(root, relative);
    std::error_code ec;
    bool exists = fs::exists(p, ec);
    if (create_new && exists) throw base::sys::OsError(80);  // ERROR_FILE_EXISTS
    if (!exists && !create && !create_new) throw base::sys::OsError(2);  // ERROR_FILE_NOT_FOUND
    if (exists) check_single_file(p);
    base::AtomicFileWriter w(p);
    w.write(data.data(), data.size());
    w.commit();
}

}  // namespace korvo::platform

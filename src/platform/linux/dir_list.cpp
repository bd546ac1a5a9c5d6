/*
 * Lists one folder through readdir for DirectoryListing, keeping the DIR handle in Impl. A path
 * too long for opendir is opened piece by piece, and facts_of reads entries relative to the open
 * folder with links followed.
 */
#include "platform/dir_list.hpp"
#include "platform/linux/stat_facts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstring>

namespace korvo::platform {

struct DirectoryListing::Impl {
    DIR* dir = nullptr;
};

namespace {

// A folder whose path is longer than the system takes in one call
// (PATH_MAX): opened one piece after another, each relative to the last.
DIR* open_long(const std::string& path) {
    // An absolute path starts at / and skips its first byte; a relative one starts at the working
    // folder.
    int fd = ::open(path.rfind('/', 0) == 0 ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = path.rfind('/', 0) == 0 ? 1 : 0;
    while (fd >= 0 && at < path.size()) {
        std::size_t end = path.size();
        // A remainder of PATH_MAX bytes or more is cut at the last / within reach: with a PATH_MAX
        // of 4096, the piece ends at the last / no later than at + 4095.
        if (end - at >= PATH_MAX) {
            end = path.rfind('/', at + PATH_MAX - 1);
            if (end == std::string::npos || end <= at) {  // one name longer than any path
                ::close(fd);
                errno = ENAMETOOLONG;
                return nullptr;
            }
        }
        const std::string piece = path.substr(at, end - at);
        const int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        at = end + 1;
    }
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) ::close(fd);
    return d;
}

}  // namespace

DirectoryListing::DirectoryListing(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>()) {
    impl_->dir = ::opendir(dir.c_str());
    // Only ENAMETOOLONG gets the piecewise retry; any other failure leaves the listing closed.
    if (!impl_->dir && errno == ENAMETOOLONG) impl_->dir = open_long(dir.native());
}

DirectoryListing::~DirectoryListing() {
    if (impl_->dir) ::closedir(impl_->dir);
}

bool DirectoryListing::open() const { return impl_->dir != nullptr; }

DirectoryListing::Next DirectoryListing::next(std::filesystem::path& name) {
    std::string text;
    Next n = next(text);
    if (n == Next::Entry) name = std::move(text);
    return n;
}

std::optional<FileStat> DirectoryListing::facts_of(const std::string& name) const {
    if (!impl_->dir) return std::nullopt;
    struct stat st {};
    if (::fstatat(::dirfd(impl_->dir), name.c_str(), &st, 0) != 0) return std::nullopt;
    return facts_from_stat(st);
}

DirectoryListing::Next DirectoryListing::next(std::string& name) {
    if (!impl_->dir) return Next::End;
    for (;;) {
        // errno is cleared because readdir returns null both at the end and on error, and only
        // errno tells the two apart.
        errno = 0;
        const dirent* e = ::readdir(impl_->dir);
        if (!e) return errno == 0 ? Next::End : Next::Error;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        name = e->d_name;
        return Next::Entry;
    }
}

}  // namespace korvo::platform

#include "platform/dir_list.hpp"
#include "platform/linux/stat_facts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace korvo::platform {

struct DirectoryListing::Impl {
    DIR* dir = nullptr;
};

DirectoryListing::DirectoryListing(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>()) {
    impl_->dir = ::opendir(dir.c_str());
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
        errno = 0;
        const dirent* e = ::readdir(impl_->dir);
        if (!e) return errno == 0 ? Next::End : Next::Error;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        name = e->d_name;
        return Next::Entry;
    }
}

}  // namespace korvo::platform

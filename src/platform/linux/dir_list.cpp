#include "platform/dir_list.hpp"

#include <dirent.h>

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

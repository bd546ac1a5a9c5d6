/*
 * Lists the names in one folder through the Win32 find API. The constructor already fetches the
 * first entry and marks it pending, and each next call hands that entry out before asking
 * FindNextFileW for another. The dot entries are skipped, and the end of the listing is told apart
 * from a failure.
 */
#include "platform/dir_list.hpp"

#include <windows.h>

#include <string>

namespace korvo::platform {

struct DirectoryListing::Impl {
    std::filesystem::path dir;
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    bool pending = false;  // `data` holds an entry not handed out yet
};

DirectoryListing::DirectoryListing(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>()) {
    impl_->dir = dir;
    std::wstring pattern = (dir / L"*").native();
    // FindExInfoBasic leaves out the short 8.3 names, and the large-fetch flag asks for bigger
    // batches per system call.
    impl_->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &impl_->data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    // A folder that cannot be opened leaves the handle invalid, so open() reports false and next
    // returns End at once.
    impl_->pending = impl_->find != INVALID_HANDLE_VALUE;
}

DirectoryListing::~DirectoryListing() {
    if (impl_->find != INVALID_HANDLE_VALUE) ::FindClose(impl_->find);
}

bool DirectoryListing::open() const { return impl_->find != INVALID_HANDLE_VALUE; }

// The path overload wraps the wide-string overload and fills name only for an entry.
DirectoryListing::Next DirectoryListing::next(std::filesystem::path& name) {
    std::wstring text;
    Next n = next(text);
    if (n == Next::Entry) name = std::move(text);
    return n;
}

std::optional<FileStat> DirectoryListing::facts_of(const std::wstring& name) const {
    return file_facts(impl_->dir / name);
}

DirectoryListing::Next DirectoryListing::next(std::wstring& name) {
    if (impl_->find == INVALID_HANDLE_VALUE) return Next::End;
    for (;;) {
        if (!impl_->pending) {
            // ERROR_NO_MORE_FILES is the normal end of the listing; any other failure is reported
            // as Error.
            if (!::FindNextFileW(impl_->find, &impl_->data))
                return ::GetLastError() == ERROR_NO_MORE_FILES ? Next::End : Next::Error;
        }
        impl_->pending = false;
        std::wstring n = impl_->data.cFileName;
        // The loop continues past "." and "..", so a folder holding only these yields End.
        if (n == L"." || n == L"..") continue;
        name = n;
        return Next::Entry;
    }
}

}  // namespace korvo::platform

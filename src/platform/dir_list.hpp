#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/file_id.hpp"

namespace korvo::platform {

// One directory's entries, one at a time, in the order the system gives
// them; "." and ".." never come. Unlike std::filesystem::directory_iterator,
// an entry the system fails to read is reported as such and the listing can
// go on past it.
class DirectoryListing {
public:
    // A listing that cannot be opened (missing, not a directory, access
    // denied) is not open() and gives End at once.
    explicit DirectoryListing(const std::filesystem::path& dir);
    ~DirectoryListing();
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;

    bool open() const;

    enum class Next { Entry, Error, End };
    // Entry: `name` holds the next entry's name. Error: one entry could not
    // be read. End: nothing more.
    Next next(std::filesystem::path& name);
    // The same with the name as the system's own text.
    Next next(std::filesystem::path::string_type& name);

    // The attributes of the entry `name` of this directory (links
    // followed), read relative to the open directory.
    std::optional<FileStat> facts_of(const std::filesystem::path::string_type& name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::platform

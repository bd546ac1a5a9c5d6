#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/file_id.hpp"

namespace korvo::platform {

// One directory's entries, one at a time, in the order the listing gives
// them; "." and ".." never come. Unlike std::filesystem::directory_iterator,
// an entry that fails to be read is reported as such and the listing can go
// on past it. The folder walk reads directories through this, so that its
// tests can hand it a listing that fails where they choose.
class DirectoryEntries {
public:
    virtual ~DirectoryEntries() = default;

    // A listing that cannot be opened (missing, not a directory, access
    // denied) is not open() and gives End at once.
    virtual bool open() const = 0;

    enum class Next { Entry, Error, End };
    // Entry: `name` holds the next entry's name, as the system's own text.
    // Error: one entry could not be read. End: nothing more.
    virtual Next next(std::filesystem::path::string_type& name) = 0;

    // The attributes of the entry `name` of this directory (links
    // followed), read relative to the open directory.
    virtual std::optional<FileStat> facts_of(const std::filesystem::path::string_type& name) const = 0;
};

// The system's listing of a directory.
class DirectoryListing final : public DirectoryEntries {
public:
    explicit DirectoryListing(const std::filesystem::path& dir);
    ~DirectoryListing() override;
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;

    bool open() const override;
    Next next(std::filesystem::path::string_type& name) override;
    // The same with the name as a path.
    Next next(std::filesystem::path& name);
    std::optional<FileStat> facts_of(const std::filesystem::path::string_type& name) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Opens the listing of a directory.
using ListingOpener = std::function<std::unique_ptr<DirectoryEntries>(const std::filesystem::path& dir)>;

// The system's listing, the opener every caller but a test uses.
inline std::unique_ptr<DirectoryEntries> system_listing(const std::filesystem::path& dir) {
    return std::make_unique<DirectoryListing>(dir);
}

}  // namespace korvo::platform

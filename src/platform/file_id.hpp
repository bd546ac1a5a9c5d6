#pragma once
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvo::platform {

// What tells two names of one file or directory apart from two files: the
// device and the inode (on Windows the volume serial and the file index).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// The identity of what `path` names, links followed; none when its
// attributes cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

// What one attribute read tells of `path`, links followed.
struct FileStat {
    enum class Kind { File, Directory, Other };
    Kind kind = Kind::Other;
    std::uint64_t length = 0;  // of a regular file
    std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the system's file-time epoch
    // The change time of the file's attributes (any write, rename, touch or
    // mode change moves it; nothing sets it back), nanoseconds; 0 where the
    // system does not tell it (Windows).
    std::int64_t ctime_ns = 0;
    FileId id;
};
// None when the attributes cannot be read (missing, a broken link, no access).
std::optional<FileStat> file_facts(const std::filesystem::path& path);

// The present time in the form of FileStat's times.
std::int64_t file_time_now_ns();

}  // namespace korvo::platform

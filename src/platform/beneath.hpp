#pragma once
// Files and folders opened beneath a checked folder. Every name is reached by
// walking from the folder down a relative path of plain names, one component
// at a time, never following a link: a link that appears on the way (swapped
// in after a path was checked) makes the call fail instead of leading out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::platform {

// What stat tells of a file or folder.
struct FileFacts {
    bool is_file = false, is_dir = false, is_symlink = false;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0, atime_ms = 0, ctime_ms = 0;
    std::uint32_t mode = 0;
    bool readonly = false;
    std::uint64_t nlink = 0;
};

struct DirEntry {
    std::string name;
    bool is_file = false, is_dir = false, is_symlink = false;
};

struct OpenOptions {
    bool read = false, write = false, append = false, truncate = false;
    bool create = false, create_new = false;
};

// An open regular file.
class BeneathFile {
public:
    virtual ~BeneathFile() = default;
    // Reads up to `size` bytes at the file position; 0 at the end.
    virtual std::size_t read(char* out, std::size_t size) = 0;
    // Writes all of `data` at the file position (the end when appending).
    virtual void write(std::string_view data) = 0;
    virtual FileFacts facts() const = 0;
};

// `relative` holds plain names only (no root, "." or ".."); an empty one
// names `root` itself. Every call throws base::sys::OsError with the system's text,
// or std::runtime_error for a link, a file with more than one name (a hard
// link), or something that is no regular file where a file is wanted.
std::unique_ptr<BeneathFile> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                          const OpenOptions& options);
FileFacts stat_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
std::vector<DirEntry> read_dir_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// Writes a whole file or nothing: a temporary file in the same folder replaces
// the target once it is written and flushed. A replaced file keeps its mode.
// `create` false: the file must exist; `create_new`: it must not.
void write_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        std::string_view data, bool create, bool create_new);

}  // namespace korvo::platform

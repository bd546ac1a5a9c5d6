/*
 * Identifies files and reads their basic facts on Windows. A FileId pairs the volume serial number
 * with the 64-bit file index, read through a handle opened without data access. file_facts gets
 * kind, length and write time from std::filesystem and attaches an id only to folders. Any failure
 * gives nullopt instead of throwing.
 */
#include "platform/file_id.hpp"

#include <windows.h>

#include <chrono>
#include <system_error>

namespace korvo::platform {

std::int64_t file_time_now_ns() {
    // Uses the same clock and epoch as the write times in file_facts, so the two values can be
    // compared.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::filesystem::file_time_type::clock::now().time_since_epoch())
        .count();
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS opens folders too; links and junctions are followed.
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    // The index comes as two 32-bit halves: high 1 and low 2 give 0x0000000100000002.
    return FileId{static_cast<std::uint64_t>(info.dwVolumeSerialNumber),
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileStat> file_facts(const std::filesystem::path& path) {
    // Links and junctions followed, as on the other systems.
    namespace fs = std::filesystem;
    std::error_code ec;
    auto st = fs::status(path, ec);
    // A missing path and a failed status both give nullopt.
    if (ec || !fs::exists(st)) return std::nullopt;
    FileStat f;
    f.kind = fs::is_regular_file(st) ? FileStat::Kind::File
             : fs::is_directory(st)  ? FileStat::Kind::Directory
                                     : FileStat::Kind::Other;
    if (f.kind == FileStat::Kind::File) {
        f.length = fs::file_size(path, ec);
        if (ec) return std::nullopt;
    }
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    f.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // A folder whose id cannot be read keeps the FileStat default id.
    if (f.kind == FileStat::Kind::Directory)
        if (auto id = file_id(path)) f.id = *id;
    return f;
}

}  // namespace korvo::platform

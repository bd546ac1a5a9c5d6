#include "platform/file_id.hpp"

#include <windows.h>

namespace korvo::platform {

std::optional<FileId> file_id(const std::filesystem::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS opens folders too; links and junctions are followed.
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(info.dwVolumeSerialNumber),
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace korvo::platform

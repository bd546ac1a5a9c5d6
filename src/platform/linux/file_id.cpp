/*
 * Reads file identity and attributes with stat, which follows links, and turns a struct stat into
 * a FileStat. facts_from_stat is shared with the folder listing.
 */
#include "platform/file_id.hpp"
#include "platform/linux/stat_facts.hpp"

#include <sys/stat.h>
#include <time.h>

namespace korvo::platform {

std::int64_t file_time_now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileStat facts_from_stat(const struct stat& st) {
    FileStat f;
    f.kind = S_ISREG(st.st_mode) ? FileStat::Kind::File
             : S_ISDIR(st.st_mode) ? FileStat::Kind::Directory
                                   : FileStat::Kind::Other;
    f.length = f.kind == FileStat::Kind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Seconds times 10^9 plus nanoseconds: 2 s and 5 ns give 2000000005.
    f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    f.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return f;
}

std::optional<FileStat> file_facts(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return facts_from_stat(st);
}

}  // namespace korvo::platform

#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>

#include "platform/file_id.hpp"

namespace korvo::sync {

// The length, times and identity of every watched file, which a rescan
// compares against. Kept small: each folder's text once, each file by its
// name in a hash table of that folder (a map of whole paths costs several
// hundred bytes a file). The folders sort by their text, so a folder and
// everything below it are found together.
class WatchRecord {
public:
    // A file's length, modification and change times and identity.
    struct Facts {
        std::uint64_t length = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        platform::FileId id;
        bool operator==(const Facts&) const = default;
    };

    const Facts* find(const std::filesystem::path& file) const;
    void set(const std::filesystem::path& file, const Facts& facts);
    void erase(const std::filesystem::path& file);
    // `path` (a file) and every file below it (a folder), except in the
    // folders that `keep` holds on to.
    void erase_below(const std::filesystem::path& path,
                     const std::function<bool(const std::filesystem::path&)>& keep = {});
    // Every file below `root`, as f(path, facts); f answers whether the
    // file stays in the record.
    void filter_below(const std::filesystem::path& root,
                      const std::function<bool(const std::filesystem::path&, const Facts&)>& f);
    std::size_t size() const { return size_; }

private:
    using Files = std::unordered_map<std::filesystem::path::string_type, Facts>;
    using Dirs = std::map<std::filesystem::path::string_type, Files>;
    template <class F>
    void each_dir_below(const std::filesystem::path& dir, F&& f);
    Dirs dirs_;
    std::size_t size_ = 0;
};

}  // namespace korvo::sync

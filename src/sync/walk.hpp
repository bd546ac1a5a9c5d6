#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dir_list.hpp"
#include "platform/file_id.hpp"

namespace korvo::sync {

// A regular file found by the folder walk.
struct LocalFileEntry {
    std::filesystem::path path;  // the sync folder joined with the names on the way
    std::string folder_path;     // the service folder it goes into, "/" separated
};

// "PC - " and the host name (lossy text); "PC - " when the name is unknown.
std::string computer_folder_name(const std::string& host_name);

// Every regular file below `root` (links followed), each with its service
// folder path under `computer_folder`. Depth first: a directory's files in
// listing order, then its subdirectories, the one listed last first. A
// directory reached twice (a link back into the tree, two links to one
// place) is walked once. Nothing here fails: what cannot be read is skipped.
// Each directory is read through a listing that `list` opens.
std::vector<LocalFileEntry> collect_local_files(const std::filesystem::path& root, const std::string& computer_folder,
                                                const platform::ListingOpener& list = platform::system_listing);

// The same walk without a list: `each(dir, name, folder_path, facts)` for
// every regular file (the file is dir / name), in the same order, with the
// one attribute read the walk made of it.
using WalkVisitor = std::function<void(const std::filesystem::path&, const std::filesystem::path::string_type&,
                                       const std::string&, const platform::FileStat&)>;
void walk_local_files(const std::filesystem::path& root, const std::string& computer_folder, const WalkVisitor& each,
                      const platform::ListingOpener& list = platform::system_listing);

}  // namespace korvo::sync

#pragma once
// Where the watched-folder benchmark looks for a file that arrived.
#include <filesystem>
#include <string>

#include "devservice/devservice.hpp"

namespace korvo::bench {

// The store key a file under a watched folder goes to:
// PC/{watched folder's name}/{sub-folders}/{file}.
inline std::string watched_object_key(const std::filesystem::path& watched, const std::filesystem::path& file) {
    std::filesystem::path rel = file.lexically_relative(watched);
    std::string folder = "PC/" + watched.filename().string();
    if (rel.has_parent_path()) folder += "/" + rel.parent_path().generic_string();
    return devservice::object_address(folder, rel.filename().string());
}

}  // namespace korvo::bench

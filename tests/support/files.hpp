/*
 * Reads and writes whole files as raw bytes for tests, with no newline translation and no error
 * reporting.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace korvo::test {

// Writes `bytes` to `path`, creating its folder.
inline std::filesystem::path write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file leaves the stream failed, so both iterators start at the end
    // and the answer is an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace korvo::test

#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace korvo::sync {

// A path's text for folder paths, keys and log lines: valid UTF-8 however
// the name is made, with U+FFFD where it is not Unicode.
std::string path_text(const std::filesystem::path& p);

// A native file name (as a listing gives it) as the keys and the service see
// it (base::escaped_name; on Windows lone surrogates become U+FFFD).
std::string name_text(const std::filesystem::path::string_type& name);

// The name a file goes up under: the last component of `file` as name_text;
// "file" when there is none (a root, or a path ending in "." or "..").
std::string upload_file_name(const std::filesystem::path& file);
// The same for a path given as text (a page's): "/" and "\" both separate,
// and a path ending in a drive ("C:") names no file either.
std::string upload_file_name_of_text(std::string_view path);

// Every "\" of `text` turned into "/".
std::string forward_slashes(std::string text);

}  // namespace korvo::sync

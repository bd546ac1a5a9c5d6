#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace korvo::sync {

// The text of a byte string taken as UTF-8; every invalid sequence becomes
// U+FFFD (one per maximal invalid subpart, as the Unicode standard counsels).
std::string lossy_utf8(std::string_view bytes);

// A path's text for folder paths, keys and log lines: valid UTF-8 however
// the name is made, with U+FFFD where it is not Unicode.
std::string path_text(const std::filesystem::path& p);

// A native file name (as a listing gives it) as text, like path_text.
std::string name_text(const std::filesystem::path::string_type& name);

// The last component of `file` as text; "file" when there is none (a root,
// or a path ending in "." or "..").
std::string upload_file_name(const std::filesystem::path& file);

// Every "\" of `text` turned into "/".
std::string forward_slashes(std::string text);

}  // namespace korvo::sync

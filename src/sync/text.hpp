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

// A file or folder name as the keys and the service see it: valid UTF-8
// copied as it is, and each byte that is not part of valid UTF-8 (and each
// byte of a U+FFFD the name itself holds) written as U+FFFD and two
// upper-case hexadecimal digits, so that two names that differ stay apart:
// "bad\xff.txt" is "bad\uFFFDFF.txt", "bad\xfe.txt" "bad\uFFFDFE.txt".
std::string escaped_name(std::string_view bytes);

// A native file name (as a listing gives it) as such text (escaped_name; on
// Windows lone surrogates become U+FFFD).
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

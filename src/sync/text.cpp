#include "sync/text.hpp"

#include <algorithm>

#include "base/sys.hpp"
#include "base/utf8.hpp"

namespace korvo::sync {

std::string path_text(const std::filesystem::path& p) {
#ifdef _WIN32
    return base::sys::utf8_text(p);  // UTF-16 names: lone surrogates become U+FFFD
#else
    return base::lossy_utf8(p.native());
#endif
}

std::string name_text(const std::filesystem::path::string_type& name) {
#ifdef _WIN32
    return base::sys::utf8_text(std::filesystem::path(name));
#else
    return base::escaped_name(name);
#endif
}

namespace {
// A last component that names no file: such a path goes up as "file".
bool names_no_file(std::string_view name) { return name.empty() || name == "." || name == ".."; }
}  // namespace

std::string upload_file_name(const std::filesystem::path& file) {
    std::string name = name_text(file.filename().native());
    return names_no_file(name) ? "file" : name;
}

std::string upload_file_name_of_text(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (names_no_file(name)) return "file";
    if (name.size() == 2 && name[1] == ':') return "file";  // a drive
    return std::string(name);
}

std::string forward_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace korvo::sync

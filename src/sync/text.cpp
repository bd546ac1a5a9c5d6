#include "sync/text.hpp"

#include <algorithm>

#include "base/sys.hpp"

namespace korvo::sync {

std::string lossy_utf8(std::string_view s) {
    static constexpr const char* replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            unsigned char b = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += replacement;
        }
        i += k;
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) {
#ifdef _WIN32
    return base::sys::utf8_text(p);  // UTF-16 names: lone surrogates become U+FFFD
#else
    return lossy_utf8(p.native());
#endif
}

std::string name_text(const std::filesystem::path::string_type& name) {
#ifdef _WIN32
    return base::sys::utf8_text(std::filesystem::path(name));
#else
    return lossy_utf8(name);
#endif
}

std::string upload_file_name(const std::filesystem::path& file) {
    auto name = file.filename();
    if (name.empty() || name == "." || name == "..") return "file";
    return path_text(name);
}

std::string forward_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace korvo::sync

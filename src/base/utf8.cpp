/*
 * Turns byte strings into UTF-8 text. lossy_utf8 checks each lead byte and the range of each byte
 * that follows it, and writes one U+FFFD for every maximal invalid subpart. escaped_name walks a
 * name and runs lossy_utf8 over at most four bytes to learn whether a valid sequence starts at
 * each non-ASCII byte, and it escapes each byte where none does.
 */
#include "base/utf8.hpp"

#include <algorithm>

namespace korvo::base {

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
        // The narrower second-byte ranges after E0, ED, F0 and F4 refuse overlong forms,
        // surrogates and code points above U+10FFFF.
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
        // C0, C1, F5 to FF and stray continuation bytes start nothing, and each of them becomes
        // one U+FFFD.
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
        // k counts only the bytes that fit, so the byte that failed is read again as a new start:
        // E2 82 41 gives one U+FFFD and then 'A'.
        i += k;
    }
    return out;
}

std::string escaped_name(std::string_view s) {
    static constexpr const char* replacement = "\xEF\xBF\xBD";
    static constexpr const char* hex = "0123456789ABCDEF";
    auto escape = [&](std::string& out, std::string_view bytes) {
        for (unsigned char b : bytes) {
            out += replacement;
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    };
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (s.compare(i, 3, replacement) == 0) {  // a U+FFFD of the name's own
            escape(out, s.substr(i, 3));
            i += 3;
            continue;
        }
        // A valid sequence starts here unless the lossy text of the next
        // bytes starts with U+FFFD.
        if (lossy_utf8(s.substr(i, std::min<std::size_t>(4, n - i))).rfind(replacement, 0) == 0) {
            escape(out, s.substr(i, 1));
            ++i;
            continue;
        }
        // The check above has already proved that a valid sequence starts here, so the lead byte
        // alone gives its length.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace korvo::base

/*
 * Cleans an address before it is parsed. It trims control bytes and spaces from both ends and
 * returns the address unchanged when every byte is sent as it is. Otherwise it drops tabs and line
 * breaks, leaves scheme and authority to the URL parser, and percent-encodes the bytes each later
 * section may not hold.
 */
#include "net/http.hpp"
#include "net/url.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace korvo::net {

std::string normalize_url(std::string_view url) {
    auto cut = [](unsigned char c) { return c <= 0x20; };
    while (!url.empty() && cut(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
    while (!url.empty() && cut(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
    // Most addresses have nothing to change: they are taken as they are.
    static constexpr auto as_is = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c) t[c] = address_byte_as_is(static_cast<unsigned char>(c));
        return t;
    }();
    if (std::all_of(url.begin(), url.end(), [](char c) { return as_is[static_cast<unsigned char>(c)]; }))
        return std::string(url);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    enum { Head, Path, Query, Fragment } at = Head;
    std::size_t slashes = 0;
    for (unsigned char c : url) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (at == Head) {
            // scheme://authority: left to the URL parser.
            out.push_back(static_cast<char>(c));
            if (c == '/') ++slashes;
            if (slashes == 3) at = Path;
            if (slashes >= 2 && c == '?') at = Query;
            if (slashes >= 2 && c == '#') at = Fragment;
            continue;
        }
        if (at == Path && c == '?') {
            at = Query;
            out.push_back('?');
            continue;
        }
        // A "#" already inside the fragment is copied as it is.
        if (at != Fragment && c == '#') {
            at = Fragment;
            out.push_back('#');
            continue;
        }
        // A "%" is never encoded, so escapes already present pass through unchanged.
        bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>';
        if (at == Path) encode = encode || c == '`' || c == '{' || c == '}';
        if (at == Query) encode = encode || c == '\'';
        if (at == Fragment) encode = encode || c == '`';
        if (encode) {
            out.push_back('%');
            // Upper-case hex, so a space becomes "%20" and byte 0xC3 becomes "%C3".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace korvo::net

// Reading a URL host as an address. inet_pton stands in for neither reader:
// it takes only the plain dotted IPv4 form and is spelled differently on
// each system, so the forms URLs allow are read here.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/domain.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace korvo::net {

namespace {

// One number of an IPv4 host: "0x" hex, "0" octal, else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    int base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    } else if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) return std::nullopt;
        v = v * base + d;
        if (v > 0xffffffffull) return v;  // too large for any part; kept out of overflow
    }
    return v;
}

// The IPv4 address of a host made of one to four numbers, as the URL
// standard reads it (one trailing dot allowed); none when it is a name.
std::optional<std::uint32_t> ipv4_host(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::array<std::uint64_t, 4> parts{};
    std::size_t n = 0;
    while (true) {
        auto dot = host.find('.');
        auto num = ipv4_number(host.substr(0, dot));
        if (!num || n == parts.size()) return std::nullopt;
        parts[n++] = *num;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 255) return std::nullopt;
        address |= parts[i] << (8 * (3 - i));
    }
    if (parts[n - 1] >= (1ull << (8 * (5 - n)))) return std::nullopt;
    return static_cast<std::uint32_t>(address | parts[n - 1]);
}

// Four decimal numbers with dots, as the last 32 bits of an IPv6 address.
std::optional<std::uint32_t> dotted_quad(std::string_view s) {
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        auto dot = s.find('.');
        if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
        std::string_view o = s.substr(0, dot);
        if (o.empty() || o.size() > 3 || (o.size() > 1 && o[0] == '0')) return std::nullopt;
        unsigned v = 0;
        for (char c : o) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + unsigned(c - '0');
        }
        if (v > 255) return std::nullopt;
        address = address << 8 | v;
        s.remove_prefix(dot == std::string_view::npos ? s.size() : dot + 1);
    }
    return address;
}

// The eight groups of an IPv6 host (without its brackets and zone).
std::optional<std::array<std::uint16_t, 8>> ipv6_host(std::string_view s) {
    std::array<std::uint16_t, 8> head{}, tail{};
    int heads = 0, tails = 0;
    bool gap = false;
    if (auto at = s.find("::"); at != std::string_view::npos) {
        gap = true;
        if (s.find("::", at + 1) != std::string_view::npos) return std::nullopt;
    }
    // Reads the groups of one side of the "::"; false when one is malformed.
    auto read = [](std::string_view side, std::array<std::uint16_t, 8>& out, int& n) {
        while (!side.empty()) {
            auto colon = side.find(':');
            std::string_view piece = side.substr(0, colon);
            if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
                auto v4 = dotted_quad(piece);
                if (!v4 || n > 6) return false;
                out[n++] = std::uint16_t(*v4 >> 16);
                out[n++] = std::uint16_t(*v4 & 0xffff);
                return true;
            }
            if (piece.empty() || piece.size() > 4 || n == 8) return false;
            unsigned v = 0;
            for (char c : piece) {
                char l = base::ascii_lower(c);
                int d = l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
                if (d < 0) return false;
                v = v * 16 + unsigned(d);
            }
            out[n++] = std::uint16_t(v);
            if (colon == std::string_view::npos) break;
            side.remove_prefix(colon + 1);
            if (side.empty()) return false;  // a trailing single colon
        }
        return true;
    };
    if (gap) {
        auto at = s.find("::");
        if (!read(s.substr(0, at), head, heads) || !read(s.substr(at + 2), tail, tails) || heads + tails > 7)
            return std::nullopt;
    } else if (!read(s, head, heads) || heads != 8) {
        return std::nullopt;
    }
    std::array<std::uint16_t, 8> groups{};
    for (int i = 0; i < heads; ++i) groups[i] = head[i];
    for (int i = 0; i < tails; ++i) groups[8 - tails + i] = tail[i];
    return groups;
}

bool loopback_ipv4(std::uint32_t a) { return (a >> 24) == 127 || a == 0; }

}  // namespace

bool is_loopback_host(std::string_view raw) {
    // Browsers read a host with its percent escapes decoded.
    std::string host;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto hex = [](char c) {
            char l = base::ascii_lower(c);
            return l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        };
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            host.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
            i += 2;
        } else {
            host.push_back(raw[i]);
        }
    }
    // A host beyond ASCII is read once mapped, as the URL standard maps it
    // ("１２７.0.0.1" and "127。0。0。1" are 127.0.0.1); one that does not map
    // is no host at all.
    if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        auto mapped = base::domain_to_ascii(host);
        if (!mapped) return false;
        host = std::move(*mapped);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inner = std::string_view(host).substr(1, host.size() - 2);
        if (auto zone = inner.find('%'); zone != std::string_view::npos) inner = inner.substr(0, zone);
        auto g = ipv6_host(inner);
        if (!g) return false;
        for (int i = 0; i < 5; ++i)
            if ((*g)[i] != 0) return false;
        // ::ffff:a.b.c.d, the IPv4-mapped form
        if ((*g)[5] == 0xffff) return loopback_ipv4(std::uint32_t((*g)[6]) << 16 | (*g)[7]);
        // ::1 and ::
        return (*g)[5] == 0 && (*g)[6] == 0 && (*g)[7] <= 1;
    }
    if (auto v4 = ipv4_host(host)) return loopback_ipv4(*v4);
    std::string name = base::ascii_lower(std::move(host));
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace korvo::net

/*
 * Holds the system helpers that every OS shares: UTF-16 to UTF-8 conversion, the peer-user checks
 * that gather a connection's addresses for tcp_peer_user, UTC time formatting, and a path's text.
 */
#include "base/sys.hpp"

#include <ctime>

namespace korvo::base::sys {

std::string utf8_from_utf16(std::u16string_view units) {
    std::string out;
    // One byte per unit is only a lower bound; text beyond ASCII grows past it.
    out.reserve(units.size());
    auto put = [&](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // A high and a low half combine, e.g. D83D DE00 into 0x10000 + 0x3D·1024 + 0x200 =
            // U+1F600, written as four bytes.
            put(0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            put(0xFFFD);  // a surrogate without its other half
        } else {
            put(c);
        }
    }
    return out;
}

PeerUser loopback_peer_user(int local_port, int peer_port) {
    return tcp_peer_user("127.0.0.1", local_port, "127.0.0.1", peer_port);
}

PeerUser connection_peer_user(std::intptr_t socket) {
    std::string local_ip, peer_ip;
    int local_port = 0, peer_port = 0;
    // If either end has no IPv4 address, the owner stays unknown.
    if (!socket_address(socket, false, local_ip, local_port) || !socket_address(socket, true, peer_ip, peer_port))
        return PeerUser::unknown;
    return tcp_peer_user(local_ip, local_port, peer_ip, peer_port);
}

std::string utc_time_text(std::time_t t, const char* format) {
    std::tm tm = utc_time(t);
    char buf[64];
    // strftime gives 0 when the text does not fit the 64 bytes, so the result is then empty.
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

std::string utf8_text(const std::filesystem::path& path) {
#ifdef _WIN32
    // The library's own conversion throws on a lone surrogate.
    const auto& w = path.native();
    // wchar_t is 16 bits on Windows, so each native unit copies into one char16_t.
    return utf8_from_utf16(std::u16string(w.begin(), w.end()));
#else
    return path.native();
#endif
}

}  // namespace korvo::base::sys

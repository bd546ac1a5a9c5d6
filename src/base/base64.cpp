/*
 * Encodes and decodes standard padded base64. The encoder turns each three bytes into four
 * characters and pads a last one or two bytes with '='. The decoder gathers six bits per character
 * and emits a byte whenever eight are held. It skips blanks, line ends and NULs, and accepts the
 * text only when its leftover bits, padding and tail all check out.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace korvo::base {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits `c` stands for, or -1.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Blanks and line ends; a NUL counts as one too.
bool skipped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters per started group of three bytes: 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                          std::uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // A tail of one byte, e.g. 'A' (65), gives "QQ=="; a tail of two bytes gives three characters
    // and one '='.
    if (std::size_t rest = bytes.size() - i) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        int d = sextet(text[at]);
        if (d < 0) {
            if (skipped(text[at])) continue;
            break;
        }
        // At most twelve bits are ever pending (after two characters), so the mask only drops bits
        // already written out.
        acc = (acc << 6 | std::uint32_t(d)) & 0xFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // At most four bits may be left over, and they must be zero.
    if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    // One '=' for every two bits left over, blanks allowed among them.
    for (unsigned padding = bits / 2; padding > 0; ++at) {
        if (at >= text.size()) return std::nullopt;
        if (text[at] == '=') --padding;
        else if (!skipped(text[at])) return std::nullopt;
    }
    while (at < text.size() && skipped(text[at])) ++at;
    if (at != text.size()) return std::nullopt;
    return out;
}

}  // namespace korvo::base

#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvo::net {

struct UrlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An absolute URL, parsed and normalised by libcurl's URL API.
struct Url {
    std::string text;    // the normalised whole address
    std::string scheme;  // lower case
    std::string host;
    std::optional<int> port;  // only when written in the address
    std::string path;         // "/" at least
    std::string query;        // without "?"
    std::string fragment;     // without "#"

    // scheme://host[:port] with the default port left out.
    std::string origin() const;
    int effective_port() const;
};

// Throws UrlError with the parser's description. A host beyond ASCII is
// mapped as the URL standard maps it (UTS #46, then Punycode) in `host` and
// `text`; one that does not map is an error.
Url parse_url(std::string_view text);
std::optional<Url> try_parse_url(std::string_view text);
// Whether an address's byte is sent as it is: printable ASCII but for the
// quotes, angle brackets, braces and the grave accent, which are encoded.
inline constexpr bool address_byte_as_is(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '`' && c != '{' && c != '}' && c != '\'';
}

// parse_url's reading of a plain address, the kind most addresses are, made
// without the URL parser; nullopt for any other. Plain: "http://" or
// "https://", a host of lower-case letters, digits, dots and dashes with a
// label that starts with a letter, or a dotted IPv4 address in its usual
// form; a port only when it is not the scheme's own; then a path with no
// dot segment and at most a query, of printable ASCII that needs no
// encoding, with no fragment.
std::optional<Url> read_plain_url(std::string_view text);
// `reference` (absolute or relative, as in a Location header) read against `base`.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

// Whether a URL's host reaches this computer's loopback interface whatever
// its spelling, read as browsers and libcurl read hosts, with no name lookup:
// "localhost" and the names below it, 127.0.0.0/8, the unspecified address
// (which connects to the loopback), ::1 and ::, and the IPv4-mapped IPv6 form
// of each; IPv4 addresses in any numeric form ("127.1", "2130706433",
// "0177.0.0.1", "0x7f.0.0.1"), trailing dots, IPv6 in brackets with or
// without a zone, in any case, and a host beyond ASCII once mapped as the
// URL standard maps it (UTS #46: "１２７.0.0.1", "127。0。0。1"). Other names
// are not looked up.
bool is_loopback_host(std::string_view host);

// Percent-encodes everything but unreserved characters (RFC 3986), so the
// value stays one path segment or one query component; "." and ".." become
// "%2E" and "%2E%2E", so they are never read as dot segments.
std::string percent_encode(std::string_view value);

}  // namespace korvo::net

#include "net/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include "base/domain.hpp"
#include "base/text.hpp"

namespace korvo::net {

namespace {

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

std::string part(CURLU* h, CURLUPart what, bool required = false) {
    char* out = nullptr;
    CURLUcode rc = curl_url_get(h, what, &out, 0);
    if (rc != CURLUE_OK) {
        if (required) throw UrlError(curl_url_strerror(rc));
        return {};
    }
    std::string s(out);
    curl_free(out);
    return s;
}

// What a domain may not hold once mapped (the URL standard's forbidden
// domain code points beyond the controls and the space).
constexpr const char* forbidden_in_domain = "#%/:<>?@[\\]^|";

}  // namespace

std::string Url::origin() const {
    std::string o = scheme + "://" + host;
    if (port) o += ":" + std::to_string(*port);
    return o;
}

int Url::effective_port() const {
    if (port) return *port;
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

Url parse_url(std::string_view text) {
    UrlHandle u;
    if (!u.h) throw UrlError("out of memory");
    std::string s(text);
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) throw UrlError(curl_url_strerror(rc));
    Url url;
    url.scheme = part(u.h, CURLUPART_SCHEME, true);
    url.host = part(u.h, CURLUPART_HOST);
    // A host beyond ASCII is read as browsers read it, mapped to ASCII before
    // anything looks at it ("１２７.0.0.1" is 127.0.0.1); one that does not
    // map is no host.
    if (std::any_of(url.host.begin(), url.host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        auto mapped = base::domain_to_ascii(url.host);
        if (!mapped || mapped->empty() || mapped->find_first_of(forbidden_in_domain) != std::string::npos ||
            std::any_of(mapped->begin(), mapped->end(), [](char c) { return c <= 0x20 || c == 0x7f; }))
            throw UrlError("the host is not a valid domain name");
        url.host = std::move(*mapped);
    }
    // Host names compare without case, as browsers read them.
    url.host = base::ascii_lower(std::move(url.host));
    url.scheme = base::ascii_lower(std::move(url.scheme));
    std::string port = part(u.h, CURLUPART_PORT);
    if (!port.empty()) {
        int p = std::stoi(port);
        // libcurl keeps a written default port; the address's origin leaves it out.
        bool dflt = (url.scheme == "http" && p == 80) || (url.scheme == "https" && p == 443);
        if (!dflt) url.port = p;
    }
    url.path = part(u.h, CURLUPART_PATH);
    if (url.path.empty()) url.path = "/";
    url.query = part(u.h, CURLUPART_QUERY);
    url.fragment = part(u.h, CURLUPART_FRAGMENT);
    url.text = url.origin() + url.path + (url.query.empty() ? "" : "?" + url.query) +
               (url.fragment.empty() ? "" : "#" + url.fragment);
    return url;
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
    UrlHandle u;
    if (!u.h) return std::nullopt;
    std::string ref(reference);
    if (curl_url_set(u.h, CURLUPART_URL, base.text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string whole = part(u.h, CURLUPART_URL);
    return try_parse_url(whole);
}

std::optional<Url> read_plain_url(std::string_view text) {
    Url url;
    std::string_view rest;
    if (text.substr(0, 7) == "http://") {
        url.scheme = "http";
        rest = text.substr(7);
    } else if (text.substr(0, 8) == "https://") {
        url.scheme = "https";
        rest = text.substr(8);
    } else {
        return std::nullopt;
    }
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash), tail = rest.substr(slash);
    std::string_view host = authority;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port[0] == '0' ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        int p = 0;
        for (char c : port) p = p * 10 + (c - '0');
        if (p > 65535 || p == (url.scheme == "http" ? 80 : 443)) return std::nullopt;
        url.port = p;
    }
    // Labels of letters, digits and dashes, none empty; one starting with a
    // letter makes it a name, else it must be four decimal numbers of at
    // most 255 written without leading zeros (other numeric forms are IPv4
    // addresses that the parser rewrites).
    bool name = false;
    int numbers = 0;
    for (std::size_t start = 0;;) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty()) return std::nullopt;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
        if (label[0] >= 'a' && label[0] <= 'z') {
            name = true;
        } else if (label.size() <= 3 && label.find_first_not_of("0123456789") == std::string_view::npos &&
                   (label.size() == 1 || label[0] != '0')) {
            int n = 0;
            for (char c : label) n = n * 10 + (c - '0');
            if (n <= 255) ++numbers;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    const std::size_t labels = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.')) + 1;
    if (!name && !(numbers == 4 && labels == 4)) return std::nullopt;
    // The path and the query: nothing the parser or the address's sending
    // would change.
    static constexpr auto plain = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c) t[c] = address_byte_as_is(static_cast<unsigned char>(c)) && c != '\\' && c != '#';
        return t;
    }();
    for (unsigned char c : tail)
        if (!plain[c]) return std::nullopt;
    const std::size_t question = tail.find('?');
    std::string_view path = tail.substr(0, question);
    if (path.find("/.") != std::string_view::npos) return std::nullopt;
    if (question != std::string_view::npos) {
        url.query = std::string(tail.substr(question + 1));
        if (url.query.empty()) return std::nullopt;
    }
    url.host = std::string(host);
    url.path = std::string(path);
    url.text = std::string(text);
    return url;
}

std::optional<Url> try_parse_url(std::string_view text) {
    try {
        return parse_url(text);
    } catch (const UrlError&) {
        return std::nullopt;
    }
}

std::string percent_encode(std::string_view value) {
    // "." and ".." stand for dot segments in a path: written plainly they
    // would name this folder or the one above it, not an item called so.
    if (value == ".") return "%2E";
    if (value == "..") return "%2E%2E";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace korvo::net

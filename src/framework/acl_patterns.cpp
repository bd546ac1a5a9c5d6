/*
 * Compiles and matches the two pattern kinds that access grants use. A label pattern becomes a
 * token list, matched by a glob walk with one back-track point. A URL pattern is split into
 * scheme, host, port, path, query and fragment; each text component is compiled into literal,
 * any-run and segment parts, and match expands those into per-character steps and runs a state-set
 * simulation over the candidate text. The port is kept as text, and an explicitly written default
 * port is dropped when compiling.
 */
#include "framework/acl_patterns.hpp"

#include <algorithm>
#include <cctype>
#include "base/text.hpp"

namespace korvo::fw {

namespace {

// A group name starts like an identifier, so a colon followed by anything else stays literal, e.g.
// the ":8" in a path.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool name_char(char c) { return name_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

using Part = UrlPattern::Part;
using Component = UrlPattern::Component;

// Adjacent literal characters merge into one part, so "ab" compiles to a single literal; empty
// text adds nothing.
void add_literal(Component& out, const std::string& text) {
    if (text.empty()) return;
    if (!out.empty() && out.back().kind == Part::Literal)
        out.back().text += text;
    else
        out.push_back({Part::Literal, text});
}

Component compile_component(const std::string& text, const char* what, bool fold_case) {
    Component out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size()) throw PatternError(std::string("the ") + what + " pattern ends in a lone escape");
            // An escaped character is added as written and is not case-folded, even in the scheme
            // or host.
            add_literal(out, std::string(1, text[++i]));
        } else if (c == '*') {
            // Consecutive stars collapse into one run, so "a**b" compiles as literal "a", run,
            // literal "b".
            if (out.empty() || out.back().kind != Part::AnyRun) out.push_back({Part::AnyRun, {}});
        } else if (c == ':' && i + 1 < text.size() && name_start(text[i + 1])) {
            while (i + 1 < text.size() && name_char(text[i + 1])) ++i;
            // The group's name is skipped and not kept; "/users/:id/x" compiles to literal
            // "/users/", segment, literal "/x".
            out.push_back({Part::Segment, {}});
        } else if (c == '(' || c == ')' || c == '{' || c == '}') {
            throw PatternError(std::string("the ") + what + " pattern uses groups or a regular expression, which are not supported");
        } else {
            // Only the scheme and host fold case; path, query and fragment stay case sensitive.
            add_literal(out, std::string(1, fold_case ? base::ascii_lower(c) : c));
        }
    }
    return out;
}

// Matches a compiled component against a whole text by following every
// position of the pattern at once (a state set, as a regular-expression engine
// without back-tracking does): time grows with the text's length times the
// pattern's, never exponentially, whatever the pattern.
bool match(const Component& parts, const std::string& s, char separator = 0) {
    // One step per character: a literal character, a run of any characters, or
    // (for a group) one and then any more characters other than the separator.
    struct Step {
        enum Kind { Char, AnyRun, SegmentOne, SegmentRun } kind;
        char c = 0;
    };
    std::vector<Step> steps;
    for (const Part& p : parts) {
        switch (p.kind) {
            case Part::Literal:
                for (char c : p.text) steps.push_back({Step::Char, c});
                break;
            case Part::AnyRun: steps.push_back({Step::AnyRun}); break;
            case Part::Segment:
                // A group becomes two steps, one required character then a run, so it never
                // matches an empty segment.
                steps.push_back({Step::SegmentOne});
                steps.push_back({Step::SegmentRun});
                break;
        }
    }
    const std::size_t m = steps.size();
    auto runs = [&](std::size_t i) { return steps[i].kind == Step::AnyRun || steps[i].kind == Step::SegmentRun; };
    // Each flag marks a live position in the steps; index m means every step has been consumed.
    std::vector<char> now(m + 1, 0), next(m + 1, 0);
    // A run may also match nothing: the position after it is reached too.
    auto close_over_runs = [&](std::vector<char>& set) {
        // One forward pass is enough because a run only enables the position after it, and
        // consecutive runs are visited in increasing order.
        for (std::size_t i = 0; i < m; ++i)
            if (set[i] && runs(i)) set[i + 1] = 1;
    };
    now[0] = 1;
    close_over_runs(now);
    for (char ch : s) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        // With no separator, every character may be taken by a group.
        bool in_segment = !separator || ch != separator;
        for (std::size_t i = 0; i < m; ++i) {
            if (!now[i]) continue;
            const Step& st = steps[i];
            switch (st.kind) {
                case Step::Char:
                    if (st.c == ch) next[i + 1] = any = 1;
                    break;
                case Step::AnyRun: next[i] = any = 1; break;
                case Step::SegmentOne:
                    if (in_segment) next[i + 1] = any = 1;
                    break;
                case Step::SegmentRun:
                    if (in_segment) next[i] = any = 1;
                    break;
            }
        }
        // No live position means no later character can revive one, so the match fails early.
        if (!any) return false;
        close_over_runs(next);
        now.swap(next);
    }
    // For example, "*.example.com" admits the host "a.b.example.com" because "*" crosses dots,
    // while ":sub.example.com" refuses it, since a group stops at ".".
    return now[m] != 0;
}

// Other schemes have no default here, so any port written for them is kept.
std::optional<int> default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace

LabelPattern::LabelPattern(std::string text) : text_(std::move(text)) {
    for (std::size_t i = 0; i < text_.size(); ++i) {
        char c = text_[i];
        if (c == '\\') {
            if (i + 1 == text_.size()) throw PatternError("the label pattern `" + text_ + "` ends in a lone escape");
            tokens_.push_back({Token::Literal, text_[++i]});
        } else if (c == '*') {
            tokens_.push_back({Token::AnyRun});
        } else if (c == '?') {
            tokens_.push_back({Token::AnyOne});
        } else {
            tokens_.push_back({Token::Literal, c});
        }
    }
}

bool LabelPattern::matches(const std::string& label) const {
    // Iterative glob match with one back-track point for the last "*".
    std::size_t t = 0, s = 0, star = std::string::npos, resume = 0;
    while (s < label.size()) {
        if (t < tokens_.size() && tokens_[t].kind == Token::AnyRun) {
            star = t++;
            resume = s;
        } else if (t < tokens_.size() &&
                   (tokens_[t].kind == Token::AnyOne || (tokens_[t].kind == Token::Literal && tokens_[t].c == label[s]))) {
            ++t;
            ++s;
        } else if (star != std::string::npos) {
            t = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (t < tokens_.size() && tokens_[t].kind == Token::AnyRun) ++t;
    // Trailing stars may match nothing, so an empty label matches "" and "*".
    return t == tokens_.size();
}

UrlPattern::UrlPattern(std::string text) : text_(std::move(text)) {
    auto sep = text_.find("://");
    if (sep == std::string::npos) throw PatternError("the URL pattern `" + text_ + "` has no scheme");
    std::string scheme = base::ascii_lower(text_.substr(0, sep));
    if (scheme.empty()) throw PatternError("the URL pattern `" + text_ + "` has an empty scheme");
    // A "*" scheme skips validation and compiles to a run that admits every scheme.
    if (scheme != "*") {
        if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
            scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") != std::string::npos)
            throw PatternError("the URL pattern `" + text_ + "` has an invalid scheme");
    }
    scheme_ = compile_component(scheme, "scheme", true);

    std::string rest = text_.substr(sep + 3);
    auto auth_end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, auth_end);
    rest = auth_end == std::string::npos ? "" : rest.substr(auth_end);
    if (authority.find('@') != std::string::npos)
        throw PatternError("the URL pattern `" + text_ + "` carries user information, which is not supported");

    std::string host = authority, port;
    bool port_given = false;
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    // A colon after the last "]" separates a port; colons inside a bracketed IPv6 host do not.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        std::string after = authority.substr(colon + 1);
        // Any other tail stays in the host, so "host:abc" compiles literal "host" followed by a
        // group.
        if (after.empty() || after == "*" || all_digits(after)) {
            host = authority.substr(0, colon);
            port = after;
            // A trailing colon with no digits, as in "example.com:", counts as no port.
            port_given = !after.empty();
        }
    }
    if (host.empty()) throw PatternError("the URL pattern `" + text_ + "` has no host");
    host_ = compile_component(host, "host", true);
    if (port_given) {
        if (port == "*") {
            port_ = port;
        } else {
            // Checking the length first keeps stoi from ever seeing an out-of-range number;
            // "99999" passes the length test and is refused by value, "123456" by length.
            if (port.size() > 5 || std::stoi(port) > 65535)
                throw PatternError("the URL pattern `" + text_ + "` has an invalid port");
            int n = std::stoi(port);
            auto dflt = scheme == "*" ? std::nullopt : default_port(scheme);
            if (!dflt || *dflt != n) port_ = std::to_string(n);
        }
    }

    auto q = rest.find('?');
    auto h = rest.find('#');
    // The path ends at the first "?" or "#"; when neither occurs, both are npos and the whole rest
    // is taken.
    std::string path = rest.substr(0, std::min(q, h));
    if (path.empty()) path.push_back('/');
    path_ = compile_component(path, "path", false);
    // A "?" after "#" belongs to the fragment and gives no query.
    if (q != std::string::npos && (h == std::string::npos || q < h)) {
        std::string query = rest.substr(q + 1, h == std::string::npos ? std::string::npos : h - q - 1);
        if (!query.empty()) query_ = compile_component(query, "query", false);
    }
    if (h != std::string::npos) {
        std::string fragment = rest.substr(h + 1);
        if (!fragment.empty()) fragment_ = compile_component(fragment, "fragment", false);
    }
}

bool UrlPattern::matches(const net::Url& url) const {
    // The address's scheme and host are lowered to meet the case-folded pattern.
    if (!match(scheme_, base::ascii_lower(url.scheme))) return false;
    if (!match(host_, base::ascii_lower(url.host), '.')) return false;
    if (!port_) {
        // Without a port in the pattern, an address that carries any port is refused.
        if (url.port) return false;
    } else if (*port_ != "*") {
        // Ports are compared as decimal text, e.g. the address's 8080 against "8080".
        if (!url.port || std::to_string(*url.port) != *port_) return false;
    }
    if (!match(path_, url.path, '/')) return false;
    // Query and fragment are matched without a separator, so a group in them may span "&" or "=".
    if (query_ && !match(*query_, url.query)) return false;
    if (fragment_ && !match(*fragment_, url.fragment)) return false;
    return true;
}

}  // namespace korvo::fw

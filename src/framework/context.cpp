/*
 * Parses, prints and orders semantic versions, and tells whether a page address lies under the
 * configured front-end location. parse_semver splits off build metadata at the first "+", then the
 * pre-release part at the first "-" of what is left, and needs exactly three numbers in the core.
 * Each part is checked by the helpers below, which throw std::invalid_argument. compare_semver
 * orders by the three numbers, then by pre-release identifiers, and never looks at build metadata.
 */
#include "framework/context.hpp"

#include <charconv>
#include <stdexcept>
#include "base/text.hpp"

namespace korvo::fw {

namespace {

std::vector<std::string> split_ids(std::string_view s) { return base::split(s, '.'); }

bool numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::uint64_t parse_number(std::string_view s, const char* what) {
    if (!numeric(s)) throw std::invalid_argument(std::string("unexpected character in ") + what + " version number");
    // "0" passes but "01" is refused.
    if (s.size() > 1 && s[0] == '0') throw std::invalid_argument(std::string("invalid leading zero in ") + what + " version number");
    std::uint64_t v = 0;
    // from_chars fails only on overflow here, as numeric already passed: a 20-digit
    // "99999999999999999999" does not fit in 64 bits.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc()) throw std::invalid_argument(std::string("value of ") + what + " version number exceeds u64::MAX");
    return v;
}

void check_ids(const std::vector<std::string>& ids, bool pre) {
    for (const auto& id : ids) {
        if (id.empty()) throw std::invalid_argument("empty identifier segment");
        if (id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") != std::string::npos)
            throw std::invalid_argument("unexpected character in identifier");
        // Only all-digit pre-release identifiers refuse a leading zero: "01" is refused, but "0a"
        // and a build "001" pass.
        if (pre && numeric(id) && id.size() > 1 && id[0] == '0')
            throw std::invalid_argument("invalid leading zero in pre-release identifier");
    }
}

}  // namespace

std::string SemVer::text() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // The first identifier is joined with "-" (or "+" below), the others with ".": {"rc","1"}
    // gives "-rc.1".
    for (std::size_t i = 0; i < pre.size(); ++i) s += (i ? "." : "-") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) s += (i ? "." : "+") + build[i];
    return s;
}

SemVer parse_semver(std::string_view text) {
    if (text.empty()) throw std::invalid_argument("empty string, expected a semver version");
    SemVer v;
    // "+" is cut first, so a "-" in build metadata stays there: "1.0.0+a-b" has no pre-release
    // part.
    auto plus = text.find('+');
    std::string_view core = text.substr(0, plus);
    if (plus != std::string_view::npos) {
        v.build = split_ids(text.substr(plus + 1));
        check_ids(v.build, false);
    }
    auto dash = core.find('-');
    if (dash != std::string_view::npos) {
        v.pre = split_ids(core.substr(dash + 1));
        check_ids(v.pre, true);
        core = core.substr(0, dash);
    }
    auto parts = split_ids(core);
    if (parts.size() != 3) throw std::invalid_argument("unexpected end of input while parsing version number");
    v.major = parse_number(parts[0], "major");
    v.minor = parse_number(parts[1], "minor");
    v.patch = parse_number(parts[2], "patch");
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version with a pre-release part comes before the same version without one.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool nx = numeric(x), ny = numeric(y);
        if (nx && ny) {
            // Numbers compare by length, then by digits: "9" before "10".
            if (int c = cmp(x.size(), y.size())) return c;
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (nx != ny) {
            // A numeric identifier comes before an alphanumeric one.
            return nx ? -1 : 1;
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // With an equal shared prefix the longer list wins: "alpha" before "alpha.1".
    return cmp(a.pre.size(), b.pre.size());
}

bool AppContext::is_local_page(const net::Url& page) const {
    const auto& fl = configuration.build.frontend_location;
    if (!fl) return false;
    if (page.scheme != fl->scheme || page.host != fl->host || page.effective_port() != fl->effective_port()) return false;
    // rfind at position 0 is a prefix test on the path text.
    return page.path.rfind(fl->path, 0) == 0;
}

}  // namespace korvo::fw

#pragma once
// ASCII text helpers for protocol words (header names, schemes, host names,
// key names): they never depend on the C locale, which would fold 'I' to a
// dotless i under a Turkish one.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string s) {
    for (auto& c : s) c = ascii_lower(c);
    return s;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The pieces between each `sep`; an empty text is one empty piece.
inline std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto at = s.find(sep, start);
        out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// A template with each of its placeholders filled in one pass, left to
// right: at each place the earliest placeholder that starts there (the
// longest when several do) gives way to its value, and the text goes on
// after the placeholder, so that nothing a value brings in is searched for
// placeholders again. Placeholders must not be empty.
using TemplateValues = std::vector<std::pair<std::string_view, std::string_view>>;
inline std::string fill_template(std::string_view text, const TemplateValues& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = std::string_view::npos;
        const std::pair<std::string_view, std::string_view>* chosen = nullptr;
        for (const auto& v : values) {
            if (v.first.empty()) continue;
            auto found = text.find(v.first, pos);
            if (found == std::string_view::npos) continue;
            if (found < at || (found == at && v.first.size() > chosen->first.size())) {
                at = found;
                chosen = &v;
            }
        }
        if (!chosen) break;
        out.append(text.substr(pos, at - pos)).append(chosen->second);
        pos = at + chosen->first.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace korvo::base

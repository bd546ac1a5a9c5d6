#include "net/json.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace korvo {

namespace {

// A quick reader for the JSON that most texts are: objects, arrays, plain
// strings (UTF-8, the short escapes), integers that fit in 18 digits, the
// three literals, nesting at most `max_depth` deep. It reads what it reads
// exactly as the full parser does, and gives up (false) on anything else,
// sound or not, which the full parser then reads: a number with a fraction
// or an exponent, an escaped code point, deeper nesting, and every fault.
class QuickReader {
public:
    explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool document(json& out) {
        if (!value(out)) return false;
        skip_blanks();
        return p_ == end_;
    }

private:
    static constexpr int max_depth = 64;
    // The bytes a string holds as they are: ASCII but for the controls, the
    // quote and the backslash.
    static constexpr auto plain_ascii = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
        return t;
    }();

    void skip_blanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool value(json& out) {
        skip_blanks();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out);
            case '[': return array(out);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = nullptr;
                return true;
            default: return number(out);
        }
    }

    bool object(json& out) {
        if (++depth_ > max_depth) return false;
        ++p_;
        out = json::object();
        auto& fields = out.get_ref<json::object_t&>();
        skip_blanks();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            skip_blanks();
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_blanks();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            // A key given twice keeps its last value, as with the full parser.
            if (!value(fields[std::move(key)])) return false;
            skip_blanks();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            --depth_;
            return true;
        }
    }

    bool array(json& out) {
        if (++depth_ > max_depth) return false;
        ++p_;
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        skip_blanks();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            if (!value(items.emplace_back())) return false;
            skip_blanks();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            --depth_;
            return true;
        }
    }

    // The bytes after a UTF-8 lead byte, checked as the full parser checks
    // them (no overlong forms, no surrogates, nothing past U+10FFFF).
    bool utf8_sequence() {
        const auto b = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        const unsigned char lead = b(0);
        int follow = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the first byte after the lead
        if (lead >= 0xC2 && lead <= 0xDF) follow = 1;
        else if (lead == 0xE0) follow = 2, lo = 0xA0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) follow = 2;
        else if (lead == 0xED) follow = 2, hi = 0x9F;
        else if (lead == 0xF0) follow = 3, lo = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) follow = 3;
        else if (lead == 0xF4) follow = 3, hi = 0x8F;
        else return false;
        if (end_ - p_ <= follow) return false;
        if (b(1) < lo || b(1) > hi) return false;
        for (int i = 2; i <= follow; ++i)
            if (b(i) < 0x80 || b(i) > 0xBF) return false;
        p_ += follow + 1;
        return true;
    }

    bool string(std::string& out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                while (p_ != end_ && plain_ascii[static_cast<unsigned char>(*p_)]) ++p_;
                if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) break;
                if (!utf8_sequence()) return false;
            }
            out.append(run, p_);
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c != '\\' || end_ - p_ < 2) return false;  // a control character, or a cut escape
            switch (p_[1]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return false;  // an escaped code point, or no escape at all
            }
            p_ += 2;
        }
    }

    bool number(json& out) {
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        const auto count = p_ - digits;
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        std::uint64_t v = 0;
        for (const char* d = digits; d != p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
        if (negative)
            out = -static_cast<std::int64_t>(v);
        else
            out = v;
        return true;
    }

    const char* p_;
    const char* end_;
    int depth_ = 0;
};

}  // namespace

json parse_json(std::string_view text, const json::parser_callback_t& watch) {
    if (!watch) {
        json quick;
        if (QuickReader(text).document(quick)) return quick;
    }
    // The parser itself keeps its own stack, so a deep text is read safely;
    // the depth is checked on the way and nothing below the bound is built.
    bool too_deep = false;
    auto bounded = [&](int depth, json::parse_event_t event, json& parsed) {
        if (too_deep) return false;
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= max_json_depth) {
            too_deep = true;
            return false;
        }
        return watch ? watch(depth, event, parsed) : true;
    };
    json v = json::parse(text.begin(), text.end(), bounded, false);
    if (too_deep) return json(json::value_t::discarded);
    return v;
}

std::string json_unexpected(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case json::value_t::string: return fmt::format("string {}", value.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unit value";
    }
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace korvo

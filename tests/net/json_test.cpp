// Outside JSON is read with a bound on its nesting.
#include <gtest/gtest.h>

#include <random>

#include "net/http.hpp"
#include "net/json.hpp"

namespace korvo {
namespace {

// Builds depth opening tokens around a single 1, then as many closing ones, so nested(2) is
// "[[1]]" and nested(2, "{\"a\":", "}") is {"a":{"a":1}}; depth counts containers, and the cases
// below read nested(max_json_depth) but refuse nested(max_json_depth + 1).
std::string nested(int depth, const char* open = "[", const char* close = "]") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// Each text is read twice, by parse_json and by json_body on a 200 reply, and both readings must
// agree: a readable text gives the same value, and an unreadable one gives a discarded value and a
// failed body.
TEST(OutsideJson, NestingPastTheBoundIsRefused) {
    struct Case {
        std::string name, text;
        bool read;
    };
    // The case with 100000 levels after a valid prefix checks that deep nesting is refused
    // wherever it starts, not only at the front of the text.
    const std::vector<Case> cases = {
        {"arrays at the bound", nested(max_json_depth), true},
        {"arrays past the bound", nested(max_json_depth + 1), false},
        {"objects past the bound", nested(max_json_depth + 1, "{\"a\":", "}"), false},
        {"a deep tail after a sound start", R"({"token":"before","x":)" + nested(100000) + "}", false},
        {"plain text", "not json", false},
        {"a sound object", R"({"a":[1,{"b":null}]})", true},
    };
    for (const auto& c : cases) {
        json v = parse_json(c.text);
        // parse_json reports a refusal as a discarded value, not by throwing, so is_discarded
        // alone decides whether the text was read.
        EXPECT_EQ(!v.is_discarded(), c.read) << c.name;
        net::HttpResponse reply;
        reply.status = 200;
        reply.body = c.text;
        auto body = net::HttpResult(reply).json_body();
        if (c.read) {
            EXPECT_EQ(body.value, v) << c.name;
        } else {
            EXPECT_FALSE(body) << c.name;
            ASSERT_TRUE(body.error) << c.name;
            // Deep nesting and plain syntax faults both give this one fixed message, so callers
            // cannot tell them apart from the error text.
            EXPECT_STREQ(body.error->what(), "error decoding response body") << c.name;
        }
    }
    // What a watcher drops stays dropped; the bound applies alongside.
    json kept = parse_json(R"({"a":1,"b":2})", [](int depth, json::parse_event_t e, json& v) {
        // Returning false for the key event of "b" drops that member, while "a" is kept; the
        // expected {"a":1} shows the depth bound does not disturb what the callback keeps or
        // drops.
        return !(e == json::parse_event_t::key && v == json("b"));
    });
    EXPECT_EQ(kept, json({{"a", 1}}));
}

// The full parser, as a watch that keeps everything makes parse_json use it.
json full_parse(std::string_view text) {
    // Every parameter is ignored, so no event is filtered and only the path through parse_json
    // changes.
    return parse_json(text, [](int, json::parse_event_t, json&) { return true; });
}

// Equal values of equal kinds all the way down (an unsigned 1 is not a signed 1).
bool same(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Both objects are walked in step, which needs equal sizes (checked above) and the same
        // keys in the same iteration order.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    // For leaves, two discarded values count as the same once their kinds match, so two refusals
    // agree without being compared by ==.
    return a.is_discarded() || a == b;
}

void expect_read_as_full_parser(const std::string& text) {
    // Only the callback differs between the two readings; on a mismatch the text is printed with
    // PrintToString, so stray bytes show up in the output.
    json quick = parse_json(text), full = full_parse(text);
    EXPECT_TRUE(same(quick, full)) << "text: " << testing::PrintToString(text) << "\nread: " << quick.dump()
                                   << "\nfull parser: " << full.dump();
}

TEST(OutsideJson, ReadExactlyAsTheFullParserReadsIt) {
    // The integer texts sit on the 64-bit edges: 18446744073709551615 fits unsigned and ...616
    // does not, and -9223372036854775808 fits signed and ...809 does not, so the kind each path
    // picks is compared by same(). The texts with NUL bytes are built with explicit lengths so the
    // NUL is not cut off.
    const std::vector<std::string> texts = {
        // Sound texts of every kind.
        R"({"ok":true,"uploadUrl":"http://127.0.0.1:1/korvo/PC%20-%20a/b.txt?X-Amz-Signature=ab12","confirmData":{"key":"k","size":1024}})",
        " \t\r\n{ \"a\" : [ 1 , -2 , 0 , -0 , null , false , true , \"\" , { } , [ ] ] } \n", "[]", "{}", "\"text\"", "0",
        "-0", "17", "-17", "123456789012345678", "-123456789012345678", "1234567890123456789", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1.5", "-0.0", "1e3", "1E-3", "2.5e+10",
        R"({"a":1,"a":2})", R"({"a":{"b":1},"a":[2]})", R"(["\"\\\/\b\f\n\r\t"])", R"(["\u00e9\ud83d\ude00"])",
        "[\"Se\xc3\xb1" "al \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"]", nested(64), nested(65), nested(200),
        nested(64, "{\"k\":", "}"),
        // Faults.
        "", " ", "[", "]", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "[1,]", "[,1]", "{a:1}", "{\"a\" 1}", "[1 2]", "01", "-01",
        "-", "+1", ".5", "1.", "1e", "--1", "0x10", "tru", "truee", "nul", "[true false]", "\"open", "\"a\\\"", "\"\\x\"",
        "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\\ud800\"", "\"tab\there\"", std::string("\"nul\0\"", 6), std::string("1\0", 2),
        "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf0\x80\x80\xaf\"", "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"", "\"\xff\"", "\"\x80\"", "\"\xc3\"", "\"\xe2\x82\"", "[1]x", "{} {}", "nulll", "[1]]",
    };
    for (const auto& t : texts) expect_read_as_full_parser(t);

    // Texts made at random from those pieces, whole and with a byte changed,
    // cut or added.
    const std::vector<std::string> pieces = {
        "{", "}", "[", "]", ",", ":", " ", "\n", "\"", "\"k\"", "\"v\"", "\\", "\\n", "\\u0041", "\\\"", "0", "7", "-", "12",
        "99999999999999999999", ".", "e", "true", "false", "null", "\xc3\xa9", "\xe2", "\x82\xac", "\xf0\x9f\x98\x80", "\x01",
    };
    // A fixed seed gives the same texts on every run, so any failure repeats.
    std::mt19937 random(20261217);
    // Returns an index from 0 to n-1.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::function<std::string(int)> make = [&](int depth) -> std::string {
        // Past depth 4 only cases 0 to 3, all leaves, can come, so make(0) nests at most five
        // containers, with a leaf at depth 5.
        switch (depth > 4 ? pick(4) : pick(6)) {
            // A quoted pair of pieces may hold a bare backslash, an inner quote or a broken UTF-8
            // byte, so the result may or may not be a valid string.
            case 0: return "\"" + pieces[pick(pieces.size())] + pieces[pick(pieces.size())] + "\"";
            // random() yields 0 to 2^32-1, so subtracting 2^31 gives -2147483648 to 2147483647 and
            // covers negative numbers.
            case 1: return std::to_string(static_cast<long long>(random()) - (1ll << 31));
            // A bare piece, often no value at all, such as ":" or "\\".
            case 2: return pieces[pick(pieces.size())];
            case 3: return pick(2) ? "true" : "null";
            case 4: {
                std::string s = "[";
                // n is drawn once, so each array has 0 to 3 elements.
                for (std::size_t i = 0, n = pick(4); i < n; ++i) s += (i ? "," : "") + make(depth + 1);
                return s + "]";
            }
            default: {
                std::string s = "{";
                // Keys are built from pieces too, so the keys themselves may be malformed.
                for (std::size_t i = 0, n = pick(4); i < n; ++i) s += (i ? ",\"" : "\"") + pieces[pick(pieces.size())] + "\":" + make(depth + 1);
                return s + "}";
            }
        }
    };
    for (int i = 0; i < 20000; ++i) {
        std::string t = make(0);
        // About half of the non-empty texts get one change at a random position.
        if (!t.empty() && pick(2)) {
            const std::size_t at = pick(t.size());
            switch (pick(3)) {
                // The draw keeps only its low byte, which may be any value, including non-ASCII
                // bytes.
                case 0: t[at] = static_cast<char>(random()); break;
                case 1: t.erase(at, 1); break;
                // A whole piece is inserted, which may be several bytes.
                default: t.insert(at, pieces[pick(pieces.size())]);
            }
        }
        expect_read_as_full_parser(t);
        // Stops after the first failing text, so one fault does not repeat up to 20000 times.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace korvo

// Outside JSON is read with a bound on its nesting.
#include <gtest/gtest.h>

#include "net/http.hpp"
#include "net/json.hpp"

namespace korvo {
namespace {

std::string nested(int depth, const char* open = "[", const char* close = "]") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(OutsideJson, NestingPastTheBoundIsRefused) {
    struct Case {
        std::string name, text;
        bool read;
    };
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
            EXPECT_STREQ(body.error->what(), "error decoding response body") << c.name;
        }
    }
    // What a watcher drops stays dropped; the bound applies alongside.
    json kept = parse_json(R"({"a":1,"b":2})", [](int depth, json::parse_event_t e, json& v) {
        return !(e == json::parse_event_t::key && v == json("b"));
    });
    EXPECT_EQ(kept, json({{"a", 1}}));
}

}  // namespace
}  // namespace korvo

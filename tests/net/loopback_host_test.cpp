// Which URL hosts reach this computer's loopback interface, however they are
// spelled, the way a browser or libcurl would connect.
#include <gtest/gtest.h>

#include "net/url.hpp"

using namespace korvo;

TEST(LoopbackHost, EverySpellingOfTheLoopbackAndNothingElse) {
    struct Row {
        const char* host;
        bool loopback;
    };
    const Row rows[] = {
        {"127.0.0.1", true},          {"127.0.0.1.", true},         {"127.1", true},
        {"127.0.1", true},            {"2130706433", true},         {"0x7f000001", true},
        {"0177.0.0.1", true},         {"0x7f.0.0.1", true},         {"0x7F.1", true},
        {"017700000001", true},       {"127.255.255.254", true},    {"0", true},
        {"0.0.0.0", true},            {"0x0", true},                {"%31%32%37.0.0.1", true},
        {"localhost", true},          {"LOCALHOST", true},          {"localhost.", true},
        {"LocalHost..", true},        {"app.localhost", true},      {"a.b.LOCALHOST.", true},
        {"[::1]", true},              {"[::]", true},               {"[0:0:0:0:0:0:0:1]", true},
        {"[::ffff:127.0.0.1]", true}, {"[::ffff:7f00:1]", true},    {"[::FFFF:7F00:1]", true},
        {"[0:0:0:0:0:ffff:7f00:1]", true}, {"[::ffff:7f01:203]", true}, {"[::ffff:0.0.0.0]", true},
        {"[::1%25lo]", true},         {"[::ffff:7f00:1%lo]", true},
        // Beyond ASCII, once mapped as the URL standard maps hosts.
        {"\uff11\uff12\uff17.0.0.1", true}, {"\u2460\u2461\u2466.0.0.1", true},
        {"127\uff0e0\uff0e0\uff0e1", true}, {"127\u30020\u30020\u30021", true},
        {"\uff2c\uff2f\uff23\uff21\uff2c\uff28\uff2f\uff33\uff34", true},
        {"%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1", true},
        // Elsewhere.
        {"128.0.0.1", false},         {"126.255.255.255", false},   {"1.0.0.127", false},
        {"2130706431", false},        {"4294967296", false},        {"127.0.0.256", false},
        {"0x80.0.0.1", false},        {"0.0.0.1", false},           {"10.0.0.1", false},
        {"127.0.0.1.example", false}, {"localhost.example", false}, {"notlocalhost", false},
        {"127.0.0.1.nip.io", false},  {"example.com", false},       {"", false},
        {"[::2]", false},             {"[::ffff:8.8.8.8]", false},  {"[fe80::1]", false},
        {"[1::1]", false},            {"[::ffff:7f00:1:2]", false}, {"[::1::]", false},
        {"[::ffff:127.0.0.01]", false}, {"[:::1]", false},          {"[]", false},
        {"127..1", false},            {"09.0.0.1", false},
        {"\uff11\uff12\uff18.0.0.1", false}, {"b\u00fccher.de", false}, {"a\ufdd0b.localhost", false},
    };
    // Each host is checked on its own and named in the failure message.
    for (const auto& r : rows) EXPECT_EQ(net::is_loopback_host(r.host), r.loopback) << r.host;
}

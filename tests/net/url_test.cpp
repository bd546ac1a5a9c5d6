// Plain addresses are read without the URL parser, and read as it reads them.
#include <gtest/gtest.h>

#include <random>

#include "net/url.hpp"

namespace korvo::net {
namespace {

// Only addresses the quick reader accepts are checked: try_parse_url must accept them too and give
// equal text, scheme, host, port, path, query and fragment. Declining an address is never a
// failure here.
void expect_as_parsed(const std::string& address) {
    auto quick = read_plain_url(address);
    if (!quick) return;
    auto full = try_parse_url(address);
    // ASSERT stops this check before full is used when the parser rejects an address the quick
    // reader took.
    ASSERT_TRUE(full) << address;
    EXPECT_EQ(quick->text, full->text) << address;
    EXPECT_EQ(quick->scheme, full->scheme) << address;
    EXPECT_EQ(quick->host, full->host) << address;
    EXPECT_EQ(quick->port, full->port) << address;
    EXPECT_EQ(quick->path, full->path) << address;
    EXPECT_EQ(quick->query, full->query) << address;
    EXPECT_EQ(quick->fragment, full->fragment) << address;
}

TEST(PlainAddresses, ReadAsTheUrlParserReadsThem) {
    struct Case {
        std::string address;
        bool plain;
    };
    // The false rows are spellings the quick reader declines, such as short or hex IPv4 forms,
    // upper case in scheme or host, default, zero, out-of-range or zero-led ports, dot segments, a
    // missing path, an empty query, user info, a fragment, spaces, backslashes, non-ASCII bytes,
    // IPv6 hosts and underscores.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:29601/korvo/PC%20-%20host/d000/f00001.bin?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=0a1b",
         true},
        {"https://s3.eu-central-1.wasabisys.com/bucket/a%2Fb.txt?x=1&y=%7E", true},
        {"http://localhost:8080/", true},
        {"http://10.0.0.255/a-b_c~d!$&()*+,;=:@/x", true},
        {"http://a-b.example/%2e%2e/x", true},
        {"http://h/p?q/./x", true},
        {"http://127.1/", false},
        {"http://0x7f.0.0.1/", false},
        {"http://127.000.0.1/", false},
        {"http://256.1.1.1/", false},
        {"http://1.2.3.4.5/", false},
        {"http://2130706433/", false},
        {"http://a..b/", false},
        {"http://a.b./", false},
        {"http://Host.example/", false},
        {"HTTP://h/", false},
        {"ftp://h/", false},
        {"http://h:80/", false},
        {"https://h:443/", false},
        {"http://h:0/", false},
        {"http://h:65536/", false},
        {"http://h:08/", false},
        {"http://h/a/./b", false},
        {"http://h/a/../b", false},
        {"http://h/.hidden", false},
        {"http://h", false},
        {"http://h?x", false},
        {"http://h/p?", false},
        {"http://user@h/", false},
        {"http://h/p#f", false},
        {"http://h/a b", false},
        {"http://h/a\\b", false},
        {"http://h/\xc3\xa9", false},
        {"http://[::1]/", false},
        {"http://h_x/", false},
    };
    for (const auto& c : cases) {
        // Both the exact plain flag and, where it is set, agreement with the parser are checked.
        EXPECT_EQ(read_plain_url(c.address).has_value(), c.plain) << c.address;
        expect_as_parsed(c.address);
    }

    // Addresses put together at random from those pieces.
    const std::vector<std::string> hosts = {"h", "a.b", "127.0.0.1", "1.2.3", "0.0.0.0", "255.255.255.255", "x-1.y",
                                            "9a.b", "1e.2", "a.0", "00.1.2.3", "a.", ".a", "xn--bcher-kva.example"};
    // The ports mix defaults (:80, :443) and a zero-led :099, which the table shows are declined,
    // with ports that stay plain.
    const std::vector<std::string> ports = {"", ":1", ":80", ":443", ":65535", ":099", ":29601"};
    const std::vector<std::string> parts = {"/", "a", ".", "..", "%20", "%2E", "?", "=", "&", "~", "-", "_", "@", ":",
                                            "!", "$", "*", "+", ",", ";", "(", ")", "[", "]", "|", "^"};
    // A fixed seed gives the same addresses on every run.
    std::mt19937 random(17122026);
    auto pick = [&](const std::vector<std::string>& v) {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(random)];
    };
    int plain = 0;
    for (int i = 0; i < 5000 && !HasFailure(); ++i) {
        // Every address gets "/" right after host and port, so its path is never missing.
        std::string a = (random() % 2 ? "http://" : "https://") + pick(hosts) + pick(ports) + "/";
        // Zero to seven parts are appended to the path.
        for (int n = static_cast<int>(random() % 8); n > 0; --n) a += pick(parts);
        plain += read_plain_url(a).has_value();
        expect_as_parsed(a);
    }
    // At least 500 of the 5000 addresses must be read plainly, so the agreement check is not
    // passed only because nearly everything was declined.
    EXPECT_GT(plain, 500);
}

}  // namespace
}  // namespace korvo::net

// Window-label globs and page-address patterns of the call gate.
#include <gtest/gtest.h>

#include "framework/acl_patterns.hpp"

namespace korvo::fw {
namespace {

// The table pins down the glob rules: `*` takes any run, the empty one too ("korvo_*" matches
// "korvo_"), `?` takes exactly one character ("k?rvo" needs five, "kvo" has three), and a
// backslash makes the next character literal, so "\\*" matches only a star. Matching is
// whole-label and case-sensitive, so "main" refuses "Main", "mai" and "main2".
TEST(LabelPattern, MatchesWholeLabelsCaseSensitively) {
    struct Row {
        const char* pattern;
        const char* label;
        bool match;
    };
    const std::vector<Row> rows = {
        {"main", "main", true},          {"main", "Main", false},        {"main", "main2", false},
        {"main", "mai", false},          {"main", "", false},            {"korvo_*", "korvo_correo", true},
        {"korvo_*", "korvo_", true},     {"korvo_*", "korvo", false},    {"*_correo", "korvo_correo", true},
        {"k?rvo_*o", "korvo_correo", true}, {"k?rvo", "kvo", false},    {"*", "", true},
        {"a*b*c", "aXbYbZc", true},      {"a*b*c", "aXbYbZ", false},     {"\\*", "*", true},
        {"\\*", "x", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(LabelPattern(r.pattern).matches(r.label), r.match) << r.pattern << " ~ " << r.label;
    // A backslash with nothing after it cannot escape anything, so construction throws
    // PatternError instead of building a pattern.
    EXPECT_THROW(LabelPattern("main\\"), PatternError);
}

// Scheme, host and port must agree part by part. The host compares without case, and an https
// address with no port equals one with 443. A pattern path with no query or fragment still matches
// an address that adds them, but a query or fragment written into the pattern must itself match.
TEST(UrlPattern, MatchesAddressesByComponent) {
    struct Row {
        const char* pattern;
        const char* url;
        bool match;
    };
    // `*.` in a host needs at least one label before the dot, so bare "korvo.example" fails.
    // ":sub" takes one host label only, so "a.b" fails. ":id" takes a single non-empty path
    // segment, so "7/8" fails and so does the empty segment in "//b".
    const std::vector<Row> rows = {
        {"http://127.0.0.1:29600/*", "http://127.0.0.1:29600/", true},
        {"http://127.0.0.1:29600/*", "http://127.0.0.1:29600/inicio?token=a#top", true},
        {"http://127.0.0.1:29600/*", "http://127.0.0.1:29600/a/b/c", true},
        {"http://127.0.0.1:29600/*", "https://127.0.0.1:29600/", false},
        {"http://127.0.0.1:29600/*", "http://127.0.0.1:29601/", false},
        {"http://127.0.0.1:29600/*", "http://127.0.0.1/", false},
        {"http://127.0.0.1:29600/*", "http://127.0.0.2:29600/", false},
        {"https://korvo.example/*", "https://korvo.example/app", true},
        {"https://korvo.example/*", "https://KORVO.example/app", true},
        {"https://korvo.example/*", "https://korvo.example:443/app", true},
        {"https://korvo.example/*", "https://korvo.example:8443/app", false},
        {"https://korvo.example/*", "https://korvo.example.evil/app", false},
        {"https://korvo.example/*", "https://evil.example/korvo.example/", false},
        {"https://korvo.example:443/*", "https://korvo.example/", true},
        {"https://korvo.example:*/*", "https://korvo.example:8443/", true},
        {"https://*.korvo.example/*", "https://mail.korvo.example/", true},
        {"https://*.korvo.example/*", "https://korvo.example/", false},
        {"https://:sub.korvo.example/*", "https://a.b.korvo.example/", false},
        {"https://:sub.korvo.example/*", "https://a.korvo.example/", true},
        {"https://korvo.example/app/:id", "https://korvo.example/app/7", true},
        {"https://korvo.example/app/:id", "https://korvo.example/app/7/8", false},
        {"https://korvo.example/app", "https://korvo.example/app?x=1#y", true},
        {"https://korvo.example/app", "https://korvo.example/apps", false},
        {"https://korvo.example/app?x=*", "https://korvo.example/app?x=1", true},
        {"https://korvo.example/app?x=*", "https://korvo.example/app?y=1", false},
        {"https://korvo.example/app#top", "https://korvo.example/app#bottom", false},
        {"*://korvo.example/*", "http://korvo.example/", true},
        {"http://korvo.example", "http://korvo.example/", true},
        {"https://korvo.example/a:x*:y/b", "https://korvo.example/aQQQ/b", true},
        {"https://korvo.example/a:x*:y/b", "https://korvo.example/aQ/b", false},
        {"https://korvo.example/:x/*", "https://korvo.example//b", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(UrlPattern(r.pattern).matches(net::parse_url(r.url)), r.match) << r.pattern << " ~ " << r.url;
}

// Many runs against a text that almost matches: a back-tracking matcher tries
// every way to split the text among the runs and does not come back.
TEST(UrlPattern, ManyRunsMatchInLinearTime) {
    // Twenty-four "a*" runs then "b", against 4000 a's. The test sets no timeout of its own: it
    // only ends promptly if a failed match is found without trying every way to split the a's
    // among the stars.
    std::string stars = "https://h/*";
    for (int i = 0; i < 24; ++i) stars += "a*";
    const std::string as(4000, 'a');
    EXPECT_FALSE(UrlPattern(stars + "b").matches(net::parse_url("https://h/" + as)));
    EXPECT_TRUE(UrlPattern(stars + "b").matches(net::parse_url("https://h/" + as + "b")));
    // Ten named parts packed into one segment, then "/x", which the text never has: the same
    // blow-up must be avoided for named parts.
    EXPECT_FALSE(UrlPattern("https://h/:a:b:c:d:e:f:g:h:i:j/x").matches(net::parse_url("https://h/" + as)));
    // The glob matcher for labels must meet the same bound: twelve stars and a final "b" that the
    // 4000 a's never supply.
    EXPECT_FALSE(LabelPattern("*a*a*a*a*a*a*a*a*a*a*a*a*b").matches(as));
}

// Each text must fail when compiled, not when matched. The texts cover: no scheme, an empty
// scheme, a scheme that starts with a digit, an empty host, user info in the address, a
// parenthesised group, braces, a port above 65535, and a trailing lone backslash.
TEST(UrlPattern, RefusesWhatItCannotCompile) {
    for (const char* text : {"korvo.example/*", "://korvo.example/", "1http://korvo.example/", "https:///app",
                             "https://user@korvo.example/", "https://korvo.example/(\\d+)", "https://korvo.example/{a}?",
                             "https://korvo.example:99999/", "https://korvo.example/a\\"})
        EXPECT_THROW(UrlPattern{text}, PatternError) << text;
}

}  // namespace
}  // namespace korvo::fw

#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/url.hpp"

namespace korvo::fw {

// A pattern text that cannot be compiled; what() describes the fault.
struct PatternError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A window or web-view label pattern: the text it was made from and its
// compiled glob. "*" matches any run of characters, "?" one character, "\"
// takes the next character literally; everything else matches itself, case
// sensitively, and the whole label must match. (The same dialect as POSIX
// fnmatch without brackets, written here so the framework builds on Windows too.)
class LabelPattern {
public:
    // Throws PatternError for a pattern that ends in a lone "\".
    explicit LabelPattern(std::string text);

    const std::string& text() const { return text_; }
    bool matches(const std::string& label) const;

private:
    struct Token {
        enum Kind { Literal, AnyRun, AnyOne } kind;
        char c = 0;
    };
    std::string text_;
    std::vector<Token> tokens_;
};

// An address pattern in the form of the URL Pattern standard, written as one
// absolute pattern text ("https://example.com/*"). No library here offers the
// standard, so this is a small hand-written part of it: every component (scheme,
// host, port, path, query, fragment) holds literal text, "*" (any run of
// characters, "/" included) and ":name" groups (one or more characters up to the
// component's separator: "." in the host, "/" in the path). A pattern that gives
// no query or no fragment, or an empty one, admits any; one without a port
// admits only the scheme's default port. Groups in braces or parentheses,
// regular expressions and user information are refused when compiling.
class UrlPattern {
public:
    // Throws PatternError with the reason.
    explicit UrlPattern(std::string text);

    const std::string& text() const { return text_; }
    bool matches(const net::Url& url) const;

    // A compiled component, public for the matcher's helpers.
    struct Part {
        enum Kind { Literal, AnyRun, Segment } kind;
        std::string text;  // Literal only
    };
    using Component = std::vector<Part>;

private:
    std::string text_;
    Component scheme_, host_, path_;
    std::optional<Component> query_, fragment_;
    std::optional<std::string> port_;  // "*", digits; none: the default port only
};

}  // namespace korvo::fw

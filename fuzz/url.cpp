// Addresses and the call gate's patterns: the first line is a pattern, the
// rest an address (and a window label).
#include "framework/acl_patterns.hpp"
#include "harness.hpp"
#include "net/url.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [pattern, address] = fuzz::split_line(fuzz::text(data, size));
    auto url = net::try_parse_url(address);
    if (url) {
        (void)url->origin();
        (void)url->effective_port();
    }
    (void)net::percent_encode(address);
    try {
        fw::UrlPattern p{std::string(pattern)};
        if (url) (void)p.matches(*url);
    } catch (const fw::PatternError&) {
    }
    try {
        fw::LabelPattern p{std::string(pattern)};
        (void)p.matches(std::string(address));
    } catch (const fw::PatternError&) {
    }
    return 0;
}

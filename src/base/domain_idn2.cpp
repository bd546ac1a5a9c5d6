// UTS #46 by libidn2.
#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "base/domain.hpp"

namespace korvo::base {

std::optional<std::string> domain_to_ascii(std::string_view host) {
    std::string text(host);
    // idn2_to_ascii_8z reads up to the first NUL, so a host with an embedded NUL is refused rather
    // than cut short.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL);
    // The result is freed on every path, failures included.
    std::unique_ptr<char, decltype(&std::free)> held(out, &std::free);
    if (rc != IDN2_OK || !out) return std::nullopt;
    return std::string(out);
}

}  // namespace korvo::base

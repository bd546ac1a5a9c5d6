#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvo::base {

// A host name as the URL standard reads it: UTF-8 text mapped by UTS #46
// (nontransitional: full-width and circled digits become ASCII digits, the
// ideographic and full-width full stops become dots, letters lose their
// case) and written in ASCII, each label that stays beyond ASCII as
// "xn--" Punycode. None when the text is no valid domain name.
std::optional<std::string> domain_to_ascii(std::string_view host);

}  // namespace korvo::base

// UTS #46 by the system's IDN conversion (IdnToAscii).
#include "base/domain.hpp"
#include "base/win_text.hpp"

namespace korvo::base {

std::optional<std::string> domain_to_ascii(std::string_view host) {
    // An embedded NUL would end the name early for the conversion, so it is refused.
    if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
    std::wstring wide = base::wide(std::string(host));
    if (wide.empty()) return std::nullopt;
    // The first call only measures: n is the length the output needs.
    int n = IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    n = IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), out.data(), n);
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    std::string ascii;
    for (wchar_t c : out) {
        // A character left beyond ASCII means the conversion gave no pure ASCII name, so none is
        // returned.
        if (c >= 0x80) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    return ascii;
}

}  // namespace korvo::base

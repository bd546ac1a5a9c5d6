/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page calls, and quotes arguments into a
 * command line that CommandLineToArgvW splits back unchanged.
 */
#pragma once
// UTF-8 and UTF-16 texts, and command lines, on Windows.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

namespace korvo::base {

inline std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // A first call with no buffer returns the needed length in UTF-16 units, and the second call
    // fills the string.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

inline std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// One command-line argument as CommandLineToArgvW reads it back.
inline std::wstring quote_arg(const std::wstring& a) {
    // An empty argument is quoted too, since it would otherwise vanish from the command line.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled, and one more escapes the quote: a, one
        // backslash, a quote and b give three backslashes before the quote.
        if (c == L'"') out.append(slashes * 2 + 1, L'\\');
        else out.append(slashes, L'\\');
        slashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled so that the closing quote is not read as escaped.
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// A command line that gives the child exactly `argv` back.
inline std::wstring command_line(const std::vector<std::wstring>& argv) {
    std::wstring cmd;
    for (std::size_t i = 0; i < argv.size(); ++i) cmd += (i ? L" " : L"") + quote_arg(argv[i]);
    return cmd;
}

}  // namespace korvo::base

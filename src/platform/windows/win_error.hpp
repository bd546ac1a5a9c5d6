/*
 * Builds an exception from a Win32 error code: the system's message text for the code, trimmed and
 * framed by the caller's words and the number. The default argument reads GetLastError at the call
 * site, so it has to be evaluated before any other call changes it.
 */
#pragma once
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdexcept>
#include <string>

namespace korvo::platform {

// A Win32 failure as "{what}: {system text} (os error {code})".
inline std::runtime_error win_error(const std::string& what, DWORD e = GetLastError()) {
    char buf[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf,
                             sizeof buf, nullptr);
    // FormatMessageA returns the count of characters written and 0 on failure, so an unknown code
    // leaves an empty text and the message still carries the number.
    std::string text(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return std::runtime_error(what + ": " + text + " (os error " + std::to_string(e) + ")");
}

}  // namespace korvo::platform

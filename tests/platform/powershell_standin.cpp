// A stand-in for powershell.exe in the shortcut tests (Windows only). Each
// start appends one record to the file that KORVO_POWERSHELL_RECORD names:
//   start
//   console yes|no
//   console-window yes|no
//   line {the whole command line}
//   arg {each argument after the program name, as CommandLineToArgvW reads it}
//   end
// all in UTF-8. It ends with the code in KORVO_POWERSHELL_EXIT (0 when unset);
// ending with 0 it first makes the file the script names in
// CreateShortcut('...'), as PowerShell would.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (!n) return {};
    std::wstring v(n, L'\0');
    v.resize(GetEnvironmentVariableW(name, v.data(), n));
    return v;
}

// Whether the process has a console of its own to write to. A console
// program started with CREATE_NO_WINDOW has one, without a window; started
// without it by a program that has no console (as under wine), it has none
// (on Windows it would get one with a window).
bool has_console() {
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    bool ok = GetConsoleScreenBufferInfo(out, &info);
    CloseHandle(out);
    return ok;
}

// The marks PowerShell takes as a single quote: ' and U+2018 to U+201B.
bool quote_mark(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

// The first single-quoted literal after CreateShortcut(, read as PowerShell
// reads it: two quote marks in a row are the first of them.
std::wstring shortcut_file(const std::wstring& script) {
    std::wstring open = L"CreateShortcut(";
    std::size_t at = script.find(open);
    if (at == std::wstring::npos || at + open.size() >= script.size() || !quote_mark(script[at + open.size()])) return {};
    std::wstring out;
    for (std::size_t i = at + open.size() + 1; i < script.size(); ++i) {
        if (!quote_mark(script[i])) {
            out += script[i];
        } else if (i + 1 < script.size() && quote_mark(script[i + 1])) {
            out += script[i];
            ++i;
        } else {
            return out;
        }
    }
    return {};
}

}  // namespace

int main() {
    std::wstring record = env(L"KORVO_POWERSHELL_RECORD");
    if (record.empty()) return 3;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string text = "start\n";
    text += std::string("console ") + (has_console() ? "yes" : "no") + "\n";
    text += std::string("console-window ") + (GetConsoleWindow() ? "yes" : "no") + "\n";
    text += "line " + utf8(GetCommandLineW()) + "\n";
    std::wstring script;
    for (int i = 1; argv && i < argc; ++i) {
        text += "arg " + utf8(argv[i]) + "\n";
        if (i > 1 && std::wstring(argv[i - 1]) == L"-Command") script = argv[i];
    }
    LocalFree(argv);
    text += "end\n";
    {
        std::ofstream out(std::filesystem::path(record), std::ios::binary | std::ios::app);
        out << text;
        out.flush();
        if (!out) return 4;
    }
    std::wstring code = env(L"KORVO_POWERSHELL_EXIT");
    int exit_code = code.empty() ? 0 : std::stoi(code);
    if (exit_code == 0) {
        std::wstring file = shortcut_file(script);
        if (!file.empty()) std::ofstream(std::filesystem::path(file), std::ios::binary) << "shortcut\n";
    }
    return exit_code;
}

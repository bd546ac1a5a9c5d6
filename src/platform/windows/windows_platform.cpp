// System facts and OS services on Windows (Win32).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shellapi.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/platform.hpp"
#include "platform/powershell.hpp"
#include "platform/windows/win_error.hpp"
#include "base/win_text.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;
using base::command_line;
using base::narrow;
using base::quote_arg;
using base::wide;

namespace {

constexpr const wchar_t* run_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &p))) {
        CoTaskMemFree(p);
        return std::nullopt;
    }
    fs::path out(p);
    CoTaskMemFree(p);
    return out;
}

class WindowsPlatform final : public Platform {
public:
    std::optional<fs::path> data_dir(const std::string& identifier) const override {
        // %APPDATA% names the roaming folder; the known folder stands in when it is unset.
        std::optional<fs::path> base;
        if (const wchar_t* env = _wgetenv(L"APPDATA"); env && *env && fs::path(env).is_absolute()) base = fs::path(env);
        else base = known_folder(FOLDERID_RoamingAppData);
        if (!base) return std::nullopt;
        return *base / wide(identifier);
    }

    fs::path desktop_dir() const override { return known_folder(FOLDERID_Desktop).value_or(fs::path()); }

    std::optional<fs::path> folder(Folder which) const override {
        switch (which) {
            case Folder::Home: return known_folder(FOLDERID_Profile);
            case Folder::Desktop: return known_folder(FOLDERID_Desktop);
            case Folder::Download: return known_folder(FOLDERID_Downloads);
            case Folder::Document: return known_folder(FOLDERID_Documents);
            case Folder::Data:
            case Folder::Config: return known_folder(FOLDERID_RoamingAppData);
            case Folder::Cache: return known_folder(FOLDERID_LocalAppData);
            case Folder::Startup: return known_folder(FOLDERID_Startup);
            case Folder::Temp: {
                wchar_t buf[MAX_PATH + 2];
                DWORD n = GetTempPathW(MAX_PATH + 2, buf);
                if (n == 0 || n > MAX_PATH + 1) return std::nullopt;
                return fs::path(std::wstring(buf, n));
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> bundle_type() const override { return std::string("nsis"); }

    // The shell's default handler for the address (browser, mail program);
    // nothing is run through a command line.
    void open_url(const std::string& url) override {
        if (url.empty() || url[0] == '-') throw std::runtime_error("not an address: " + url);
        auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (rc <= 32) throw win_error("cannot open " + url, GetLastError());
    }

    std::string host_name() const override {
        DWORD n = 0;
        GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
        std::wstring w(n, L'\0');
        if (n == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, w.data(), &n)) return {};
        w.resize(n);
        return narrow(w);
    }

    fs::path exe_path() const override {
        std::wstring buf(MAX_PATH, L'\0');
        while (true) {
            DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
            if (n == 0) return {};
            if (n < buf.size()) {
                buf.resize(n);
                return fs::path(buf);
            }
            buf.resize(buf.size() * 2);
        }
    }

    bool autostart_enabled(const std::string& app_name) const override {
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        LONG rc = RegQueryValueExW(key, wide(app_name).c_str(), nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS;
    }

    void autostart_enable(const std::string& app_name, const fs::path& exe,
                          const std::vector<std::string>& args) override {
        std::wstring cmd = quote_arg(exe.wstring());
        for (const auto& a : args) cmd += L" " + quote_arg(wide(a));
        HKEY key;
        LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) throw win_error("cannot open the start-up entries", DWORD(rc));
        rc = RegSetValueExW(key, wide(app_name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                            DWORD((cmd.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) throw win_error("cannot write the start-up entry", DWORD(rc));
    }

    void autostart_disable(const std::string& app_name) override {
        HKEY key;
        LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, run_key, 0, KEY_SET_VALUE, &key);
        if (rc != ERROR_SUCCESS) throw win_error("cannot open the start-up entries", DWORD(rc));
        rc = RegDeleteValueW(key, wide(app_name).c_str());
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) throw win_error("cannot remove the start-up entry", DWORD(rc));
    }

    // The argument vector is joined by the quoting rules the child reads it
    // back with; no shell is involved. The child is not waited for.
    void spawn_detached(const std::vector<std::string>& argv) override {
        if (argv.empty()) throw std::runtime_error("no program to start");
        std::vector<std::wstring> args;
        for (const auto& a : argv) args.push_back(wide(a));
        std::wstring cmd = command_line(args);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
            throw win_error("cannot start " + argv[0], GetLastError());
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
};

}  // namespace

std::string Platform::autostart_text() const { return "Iniciar con Windows"; }

std::string Platform::shortcut_file_name(const std::string& label) const { return "Korvo " + label + ".lnk"; }

namespace {

bool is_file(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The program file of a bare program name as process creation finds it:
// "{name}.exe" in the system folders, then in the folders PATH lists. The
// program's own folder and the current folder, which process creation would
// search first, are left out, as are relative PATH entries: a file that
// happens to lie there must not run in place of the system's program.
std::optional<std::wstring> find_system_program(const std::wstring& name) {
    std::vector<std::wstring> dirs;
    wchar_t buf[MAX_PATH + 1];
    if (UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1); n && n <= MAX_PATH) dirs.emplace_back(buf, n);
    if (UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1); n && n <= MAX_PATH) dirs.emplace_back(buf, n);
    if (DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0)) {
        std::wstring path(n, L'\0');
        n = GetEnvironmentVariableW(L"PATH", path.data(), n);
        path.resize(n);
        for (std::size_t at = 0; at <= path.size();) {
            std::size_t end = path.find(L';', at);
            if (end == std::wstring::npos) end = path.size();
            std::wstring dir = path.substr(at, end - at);
            if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
            if (fs::path(dir).is_absolute()) dirs.push_back(dir);
            at = end + 1;
        }
    }
    for (const auto& dir : dirs) {
        std::wstring file = (fs::path(dir) / (name + L".exe")).wstring();
        if (is_file(file)) return file;
    }
    return std::nullopt;
}

// How long the shortcut's PowerShell may take; a cold start of PowerShell
// takes some seconds.
constexpr DWORD powershell_wait_ms = 120000;

}  // namespace

// PowerShell writes the .lnk file through the WScript.Shell COM object. It is
// started without a console window, and its end is waited for so that a
// shortcut it could not make is reported as such.
void Platform::create_shortcut(const ModuleShortcut& s) {
    if (s.file.empty() || !s.file.has_parent_path()) throw std::runtime_error("the desktop folder is unknown");
    if (s.program.empty()) throw std::runtime_error("the program file is unknown");
    auto powershell = find_system_program(L"powershell");
    if (!powershell) throw std::runtime_error("PowerShell is not installed");
    // Paths as UTF-8; an unpaired surrogate becomes U+FFFD.
    std::string script = shortcut_script(narrow(s.file.wstring()), narrow(s.program.wstring()), s.module, s.label);
    std::wstring cmd = command_line({*powershell, L"-NoProfile", L"-Command", wide(script)});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(powershell->c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
        throw win_error("cannot start PowerShell", GetLastError());
    CloseHandle(pi.hThread);
    DWORD waited = WaitForSingleObject(pi.hProcess, powershell_wait_ms);
    DWORD code = 0;
    bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (!ended) throw std::runtime_error("PowerShell did not finish making " + narrow(s.file.wstring()));
    if (code != 0)
        throw std::runtime_error("PowerShell could not make " + narrow(s.file.wstring()) + " (exit code " +
                                 std::to_string(code) + ")");
    if (!is_file(s.file.wstring())) throw std::runtime_error("PowerShell ended without making " + narrow(s.file.wstring()));
}

std::shared_ptr<Platform> make_platform() { return std::make_shared<WindowsPlatform>(); }

}  // namespace korvo::platform

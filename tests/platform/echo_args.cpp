// A helper program for the process tests: writes each of its arguments after
// the first, one per line, to the file its first argument names (written
// aside and renamed, so a reader never sees half of it). Arguments are
// written as UTF-8 (on Windows read from the wide command line).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <shellapi.h>

std::vector<std::string> arguments(int, char**) {
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 0; w && i < n; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(len > 0 ? len - 1 : 0, '\0');
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
        out.push_back(s);
    }
    LocalFree(w);
    return out;
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args = arguments(argc, argv);
    if (args.size() < 2) return 2;
    std::filesystem::path out(std::u8string(args[1].begin(), args[1].end()));
    std::filesystem::path part = out;
    part += ".part";
    {
        std::ofstream f(part, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 2; i < args.size(); ++i) f << args[i] << '\n';
    }
    std::filesystem::rename(part, out);
    return 0;
}

#pragma once
// The recording powershell.exe stand-in of the Windows shortcut tests: while
// one of these lives, its folder comes first on PATH and every start of the
// stand-in is recorded in a file of its own.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"

namespace korvo::test {

struct PowerShellStart {
    bool console = false;  // it has a console to write to
    bool console_window = true;
    std::string command_line;
    std::vector<std::string> args;  // after the program name
};

class PowerShellStandIn {
public:
    // `exit_code`: what every start ends with. `path`: the PATH to set, the
    // stand-in's folder first when none is given.
    explicit PowerShellStandIn(int exit_code = 0, const char* path = nullptr) {
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        set_env("PATH", path ? std::string(path) : folder().string() + ";" + old_path_);
        set_env("KORVO_POWERSHELL_RECORD", record_file().string());
        set_env("KORVO_POWERSHELL_EXIT", std::to_string(exit_code));
    }
    ~PowerShellStandIn() {
        set_env("PATH", old_path_);
        unset_env("KORVO_POWERSHELL_RECORD");
        unset_env("KORVO_POWERSHELL_EXIT");
    }
    PowerShellStandIn(const PowerShellStandIn&) = delete;
    PowerShellStandIn& operator=(const PowerShellStandIn&) = delete;

    // The stand-in's folder, as an absolute path of this system.
    static std::filesystem::path folder() {
        return std::filesystem::absolute(powershell_standin_dir()).make_preferred();
    }
    std::filesystem::path record_file() const { return dir_.path() / "record"; }

    // The starts recorded so far, whole records only.
    std::vector<PowerShellStart> starts() const {
        std::vector<PowerShellStart> out;
        std::ifstream in(record_file(), std::ios::binary);
        std::string line;
        PowerShellStart cur;
        while (std::getline(in, line)) {
            if (line == "start") cur = PowerShellStart{};
            else if (line == "console yes") cur.console = true;
            else if (line == "console-window no") cur.console_window = false;
            else if (line.starts_with("line ")) cur.command_line = line.substr(5);
            else if (line.starts_with("arg ")) cur.args.push_back(line.substr(4));
            else if (line == "end") out.push_back(cur);
        }
        return out;
    }

private:
    TempDir dir_;
    std::string old_path_;
};

}  // namespace korvo::test

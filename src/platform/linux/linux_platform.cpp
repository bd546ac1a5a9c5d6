#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "net/file_writer.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v && v[0] == '/') return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

// The desktop entry that starts the program with the session.
fs::path autostart_file(const std::string& app_name) {
    auto cfg = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!cfg) throw std::runtime_error("the configuration folder is unknown");
    return *cfg / "autostart" / (app_name + ".desktop");
}

class LinuxPlatform final : public Platform {
public:
    std::optional<fs::path> data_dir(const std::string& identifier) const override {
        auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
        if (!base) return std::nullopt;
        return *base / identifier;
    }

    fs::path desktop_dir() const override {
        if (const char* v = std::getenv("XDG_DESKTOP_DIR"); v && *v) return fs::path(v);
        auto home = home_dir();
        if (!home) return {};
        // user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop"
        auto cfg = xdg_dir("XDG_CONFIG_HOME", ".config");
        if (cfg) {
            std::ifstream in(*cfg / "user-dirs.dirs");
            std::string line;
            while (std::getline(in, line)) {
                const std::string key = "XDG_DESKTOP_DIR=\"";
                if (line.rfind(key, 0) != 0 || line.back() != '"') continue;
                std::string v = line.substr(key.size(), line.size() - key.size() - 1);
                if (v.rfind("$HOME", 0) == 0) v = home->string() + v.substr(5);
                if (!v.empty() && v[0] == '/') return fs::path(v);
            }
        }
        fs::path d = *home / "Desktop";
        std::error_code ec;
        return fs::is_directory(d, ec) ? d : fs::path();
    }

    std::string host_name() const override {
        char buf[HOST_NAME_MAX + 1] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) return {};
        return buf;
    }

    fs::path exe_path() const override {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }

    bool autostart_enabled(const std::string& app_name) const override {
        std::error_code ec;
        return fs::is_regular_file(autostart_file(app_name), ec);
    }

    void autostart_enable(const std::string& app_name, const fs::path& exe,
                          const std::vector<std::string>& args) override {
        if (exe.empty()) throw std::runtime_error("the program file is unknown");
        auto file = autostart_file(app_name);
        fs::create_directories(file.parent_path());
        std::vector<std::string> argv = {exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        using namespace linux_desktop;
        std::string text = application_entry({
            {"Name", entry_string(app_name)},
            {"Exec", entry_exec(argv)},
            {"Terminal", "false"},
            {"X-GNOME-Autostart-enabled", "true"},
        });
        net::AtomicFileWriter out(file, 0644);
        out.write(text.data(), text.size());
        out.commit();
    }

    void autostart_disable(const std::string& app_name) override {
        std::error_code ec;
        fs::remove(autostart_file(app_name), ec);
        if (ec) throw std::runtime_error(ec.message());
    }

    void spawn_detached(const std::vector<std::string>& argv) override {
        if (argv.empty()) throw std::runtime_error("no program to start");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
        if (rc != 0) throw std::runtime_error(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
        // Reap the child when it ends so it leaves no zombie.
        std::thread([pid] { int st; waitpid(pid, &st, 0); }).detach();
    }
};

}  // namespace

std::shared_ptr<Platform> make_platform() { return std::make_shared<LinuxPlatform>(); }

}  // namespace korvo::platform

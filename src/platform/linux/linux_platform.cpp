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

// Quotes an argument for the Exec key of a desktop entry.
std::string exec_quote(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A folder named in user-dirs.dirs (`KEY="$HOME/Desktop"`), else the usual
// folder under home when it exists; empty when unknown.
fs::path xdg_user_dir(const std::string& key, const char* usual) {
    auto home = home_dir();
    if (!home) return {};
    if (auto cfg = xdg_dir("XDG_CONFIG_HOME", ".config")) {
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        const std::string prefix = key + "=\"";
        while (std::getline(in, line)) {
            if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
            std::string v = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            if (v.rfind("$HOME", 0) == 0) v = home->string() + v.substr(5);
            if (!v.empty() && v[0] == '/') return fs::path(v);
        }
    }
    fs::path d = *home / usual;
    std::error_code ec;
    return fs::is_directory(d, ec) ? d : fs::path();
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
        return xdg_user_dir("XDG_DESKTOP_DIR", "Desktop");
    }

    fs::path user_folder(UserFolder folder) const override {
        switch (folder) {
            case UserFolder::Home: return home_dir().value_or(fs::path());
            case UserFolder::Desktop: return desktop_dir();
            case UserFolder::Download: return xdg_user_dir("XDG_DOWNLOAD_DIR", "Downloads");
            case UserFolder::Document: return xdg_user_dir("XDG_DOCUMENTS_DIR", "Documents");
        }
        return {};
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
        auto file = autostart_file(app_name);
        fs::create_directories(file.parent_path());
        std::string exec = exec_quote(exe.string());
        for (const auto& a : args) exec += " " + exec_quote(a);
        std::string text = "[Desktop Entry]\nType=Application\nName=" + app_name + "\nExec=" + exec +
                           "\nX-GNOME-Autostart-enabled=true\n";
        auto tmp = file;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
        }
        fs::rename(tmp, file);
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

/*
 * Answers the Platform questions on Linux and carries out its OS services: base folders, host
 * name, program path, session autostart, detached program starts and opening addresses. Folders
 * come from the environment, the XDG base-folder variables and user-dirs.dirs, falling back to
 * folders under home; home_dir feeds xdg_dir, and both feed user_dir. Programs start through spawn
 * (posix_spawnp, no shell) and are handed to the ChildReaper singleton. For open_url_async, the
 * reaper calls back with an optional exit status. open_url blocks on a promise that this callback
 * fills. make_platform hands out this implementation.
 */
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/file_writer.hpp"
#include "platform/linux/child_reaper.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/platform.hpp"

// Passed to posix_spawnp, so started programs get this process's environment.
extern char** environ;

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

// HOME wins when set and non-empty, else the password-database entry of the real user id; none
// when both fail.
std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

// The variable counts only when it holds an absolute path, so an empty or relative value acts as
// unset; with XDG_CONFIG_HOME unset and home /home/u this gives /home/u/.config.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v && v[0] == '/') return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

// A folder of the user's settings (XDG_{NAME}_DIR in the environment or in
// user-dirs.dirs), else home/`fallback`: always where `usual` (the desktop
// and download folders, which the desktop's own folder tool makes there),
// otherwise only when it exists; none when unknown.
std::optional<fs::path> user_dir(const std::string& name, const char* fallback, bool usual = false) {
    // The environment value is taken as given, without the absolute-path check xdg_dir applies.
    if (const char* v = std::getenv(("XDG_" + name + "_DIR").c_str()); v && *v) return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    // user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop"
    if (auto cfg = xdg_dir("XDG_CONFIG_HOME", ".config")) {
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        const std::string key = "XDG_" + name + "_DIR=\"";
        while (std::getline(in, line)) {
            // An empty line fails the prefix test first, so back() is never read on it;
            // XDG_DESKTOP_DIR="$HOME/Desktop" keeps $HOME/Desktop, the text between the quotes.
            if (line.rfind(key, 0) != 0 || line.back() != '"') continue;
            std::string v = line.substr(key.size(), line.size() - key.size() - 1);
            // The five characters of "$HOME" are replaced by the home path: "$HOME/Desktop" with
            // home /home/u becomes /home/u/Desktop; values still relative are skipped and the next
            // line is read.
            if (v.rfind("$HOME", 0) == 0) v = home->string() + v.substr(5);
            if (!v.empty() && v[0] == '/') return fs::path(v);
        }
    }
    fs::path d = *home / fallback;
    std::error_code ec;
    // The error code keeps a failed check from throwing; a failure reads as "not a folder".
    if (usual || fs::is_directory(d, ec)) return d;
    return std::nullopt;
}

// The desktop entry that starts the program with the session.
fs::path autostart_file(const std::string& app_name) {
    auto cfg = xdg_dir("XDG_CONFIG_HOME", ".config");
    // Callers of autostart_enabled, autostart_enable and autostart_disable get this exception when
    // no home or config folder is known.
    if (!cfg) throw std::runtime_error("the configuration folder is unknown");
    return *cfg / "autostart" / (app_name + ".desktop");
}

// Starts a program with an argument vector, no shell. Throws
// std::runtime_error when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    std::vector<char*> args;
    // The POSIX interface takes char*; the pointers stay valid because argv outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) throw std::runtime_error(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    return pid;
}

class LinuxPlatform final : public Platform {
public:
    std::optional<fs::path> data_dir(const std::string& identifier) const override {
        auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
        if (!base) return std::nullopt;
        return *base / identifier;
    }

    // Empty only when no home folder is known, since the desktop folder is returned even when
    // missing.
    fs::path desktop_dir() const override { return user_dir("DESKTOP", "Desktop", true).value_or(fs::path()); }
    fs::path user_icon_dir() const override {
        auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
        return base ? *base / "icons" : fs::path();
    }

    std::optional<fs::path> folder(Folder which) const override {
        switch (which) {
            case Folder::Home: return home_dir();
            case Folder::Desktop: return user_dir("DESKTOP", "Desktop", true);
            case Folder::Download: return user_dir("DOWNLOAD", "Downloads", true);
            case Folder::Document: return user_dir("DOCUMENTS", "Documents");
            case Folder::Data: return xdg_dir("XDG_DATA_HOME", ".local/share");
            case Folder::Config: return xdg_dir("XDG_CONFIG_HOME", ".config");
            case Folder::Cache: return xdg_dir("XDG_CACHE_HOME", ".cache");
            case Folder::Startup: {
                auto cfg = xdg_dir("XDG_CONFIG_HOME", ".config");
                if (!cfg) return std::nullopt;
                return *cfg / "autostart";
            }
            case Folder::Temp: {
                // TMPDIR counts only when absolute; Temp is the one folder that is never none.
                if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') return fs::path(t);
                return fs::path("/tmp");
            }
        }
        // Reached only for a value outside the listed enumerators.
        return std::nullopt;
    }

    std::string host_name() const override {
        char buf[HOST_NAME_MAX + 1] = {};
        // Passing one byte less than the buffer keeps its last zeroed byte, so the text stays
        // terminated even if the name is cut short.
        if (gethostname(buf, sizeof buf - 1) != 0) return {};
        return buf;
    }

    fs::path exe_path() const override {
        std::error_code ec;
        // The kernel's link to the running file; any read error gives an empty path.
        auto p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }

    bool autostart_enabled(const std::string& app_name) const override {
        std::error_code ec;
        // Only a regular file counts as enabled; a config-folder failure in autostart_file still
        // throws.
        return fs::is_regular_file(autostart_file(app_name), ec);
    }

    void autostart_enable(const std::string& app_name, const fs::path& exe,
                          const std::vector<std::string>& args) override {
        if (exe.empty()) throw std::runtime_error("the program file is unknown");
        auto file = autostart_file(app_name);
        // Makes the autostart folder when it is missing; a failure throws
        // std::filesystem::filesystem_error.
        fs::create_directories(file.parent_path());
        // The program file comes first, then its arguments, as the Exec value's list.
        std::vector<std::string> argv = {exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        using namespace linux_desktop;
        std::string text = application_entry({
            {"Name", entry_string(app_name)},
            {"Exec", entry_exec(argv)},
            {"Terminal", "false"},
            {"X-GNOME-Autostart-enabled", "true"},
        });
        base::AtomicFileWriter out(file, 0644);
        out.write(text.data(), text.size());
        out.commit();
    }

    void autostart_disable(const std::string& app_name) override {
        std::error_code ec;
        // Removing a file that is not there sets no error, so disabling twice succeeds; other
        // failures throw with the system's message.
        fs::remove(autostart_file(app_name), ec);
        if (ec) throw std::runtime_error(ec.message());
    }

    void spawn_detached(const std::vector<std::string>& argv) override {
        // When spawn throws, nothing is watched.
        pid_t pid = spawn(argv);
        // Reaped when it ends, so it leaves no zombie.
        linux_impl::ChildReaper::instance().watch(pid, std::nullopt, nullptr);
    }

    // xdg-open picks the user's browser or mail program; gio where it is
    // missing. Its exit status says whether the hand-over worked; one that
    // has not ended within a while (some openers wait for the browser) has
    // handed the address on. The wait holds no thread: the reaper answers.
    void open_url_async(const std::string& url, std::function<void(std::optional<std::string>)> done) override {
        // A leading '-' would be read by the opener as an option, so such text is refused, and
        // done runs before this returns.
        if (url.empty() || url[0] == '-') {
            done("not an address: " + url);
            return;
        }
        pid_t pid = 0;
        try {
            // Any start failure of xdg-open falls back to gio; a gio failure reaches the outer
            // catch and is reported through done.
            try {
                pid = spawn({"xdg-open", url});
            } catch (const std::runtime_error&) {
                pid = spawn({"gio", "open", url});
            }
        } catch (const std::exception& e) {
            done(e.what());
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        linux_impl::ChildReaper::instance().watch(pid, deadline, [done](std::optional<int> status) {
            // A nonzero status is the error; zero or no status counts as handed over.
            if (status && *status != 0)
                done("the system could not open the address (exit status " + std::to_string(*status) + ")");
            else
                done(std::nullopt);
        });
    }

    void open_url(const std::string& url) override {
        // The callback must be copyable for std::function while a promise is move-only, so the
        // promise is shared.
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        auto error = answer->get_future();
        open_url_async(url, [answer](std::optional<std::string> e) { answer->set_value(std::move(e)); });
        // Blocks until done has run, then turns a reason into an exception.
        if (auto e = error.get()) throw std::runtime_error(*e);
    }
};

}  // namespace

std::shared_ptr<Platform> make_platform() { return std::make_shared<LinuxPlatform>(); }

}  // namespace korvo::platform

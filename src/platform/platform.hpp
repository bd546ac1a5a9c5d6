#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo::platform {

// The user's own folders.
enum class UserFolder { Home, Desktop, Download, Document };

// System facts and OS services. The real one for this OS comes from
// make_platform(); tests may derive from it to change single answers.
class Platform {
public:
    virtual ~Platform() = default;

    // The per-user application-data folder for `identifier`; none when unknown.
    virtual std::optional<std::filesystem::path> data_dir(const std::string& identifier) const = 0;
    // The user's desktop folder; empty when unknown.
    virtual std::filesystem::path desktop_dir() const = 0;
    // One of the user's folders; empty when unknown. The desktop is desktop_dir().
    virtual std::filesystem::path user_folder(UserFolder folder) const { return folder == UserFolder::Desktop ? desktop_dir() : std::filesystem::path(); }
    // The computer's host name; empty when it cannot be read.
    virtual std::string host_name() const = 0;
    // The full path of the running program file; empty when unknown.
    virtual std::filesystem::path exe_path() const = 0;

    // Start with the user's session. Throw std::runtime_error with the reason.
    virtual bool autostart_enabled(const std::string& app_name) const = 0;
    virtual void autostart_enable(const std::string& app_name, const std::filesystem::path& exe,
                                  const std::vector<std::string>& args) = 0;
    virtual void autostart_disable(const std::string& app_name) = 0;

    // Starts a program with an argument vector (no shell) and does not wait
    // for it. Throws std::runtime_error when it cannot be started.
    virtual void spawn_detached(const std::vector<std::string>& argv) = 0;

    // The update-package targets this build takes, most specific first
    // ("linux-x86_64"; "windows-x86_64-nsis", then "windows-x86_64").
    virtual std::vector<std::string> update_targets() const;
    // Installs a verified update package for the program file `program`.
    // Linux: the package replaces the program file atomically (Restart: the
    // caller starts the program again). Windows: the package is written as
    // the NSIS installer and started (InstallerStarted: the caller ends the
    // process so the installer can replace the program). Throws
    // std::runtime_error with the reason; the program file is then untouched.
    enum class UpdateInstall { Restart, InstallerStarted };
    virtual UpdateInstall install_update(const std::string& package, const std::filesystem::path& program);
};

std::shared_ptr<Platform> make_platform();

}  // namespace korvo::platform

#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvo::platform {

// The user's base folders, as this system names them.
enum class Folder {
    Home,
    Desktop,
    Download,
    Document,
    Data,    // per-user application data (applications add their identifier)
    Config,  // per-user configuration
    Cache,
    Temp,
    Startup,  // what the user's session starts at login (Linux: the autostart folder)
};

// System facts and OS services. The real one for this OS comes from
// make_platform(); tests may derive from it to change single answers.
class Platform {
public:
    virtual ~Platform() = default;

    // The per-user application-data folder for `identifier`; none when unknown.
    virtual std::optional<std::filesystem::path> data_dir(const std::string& identifier) const = 0;
    // The user's desktop folder; empty when unknown.
    virtual std::filesystem::path desktop_dir() const = 0;
    // One of the user's base folders; none when it is unknown. The desktop,
    // download and document folders are the ones the user's settings name,
    // else the usual folder under home: the desktop and download folders
    // whether or not they exist yet (App::made_folder makes them), the
    // document folder when it exists.
    virtual std::optional<std::filesystem::path> folder(Folder which) const { return std::nullopt; }
    // The computer's host name; empty when it cannot be read.
    virtual std::string host_name() const = 0;
    // The full path of the running program file; empty when unknown.
    virtual std::filesystem::path exe_path() const = 0;

    // Start with the user's session. Throw std::runtime_error with the reason.
    virtual bool autostart_enabled(const std::string& app_name) const = 0;
    virtual void autostart_enable(const std::string& app_name, const std::filesystem::path& exe,
                                  const std::vector<std::string>& args) = 0;
    virtual void autostart_disable(const std::string& app_name) = 0;

    // The tray menu's text for starting with the session, without the check
    // mark: "Iniciar con Windows" on Windows, "Iniciar con la sesión" elsewhere.
    virtual std::string autostart_text() const;

    // A desktop shortcut that starts `program` with "--module" and `module`.
    struct ModuleShortcut {
        std::filesystem::path file;  // in the desktop folder, named by shortcut_file_name
        std::filesystem::path program;
        std::string module;
        std::string label;  // "Korvo {label}" names it, "Korvo - {label}" describes it
        std::filesystem::path icon;  // an image file it shows; empty: the system's choice
    };
    // The user's own icon folder, where a launcher's icon is put ("icons"
    // under the user's data folder on Linux); empty where shortcuts show
    // the program file's own icon (Windows).
    virtual std::filesystem::path user_icon_dir() const { return {}; }
    // "Korvo {label}.lnk" on Windows, "Korvo {label}.desktop" (a freedesktop
    // launcher) elsewhere.
    virtual std::string shortcut_file_name(const std::string& label) const;
    // Makes the shortcut; whatever already is at `file` is never replaced.
    // Windows hands the writing to PowerShell and waits for it to finish, so
    // the call can take seconds there. Throws std::runtime_error with the
    // reason.
    virtual void create_shortcut(const ModuleShortcut& shortcut);

    // Starts a program with an argument vector (no shell) and does not wait
    // for it. Throws std::runtime_error when it cannot be started.
    virtual void spawn_detached(const std::vector<std::string>& argv) = 0;

    // Hands an address to the system's opener (the default browser or mail
    // program), as an argument, never through a shell. The caller checks the
    // address first. Throws std::runtime_error when the opener cannot start.
    virtual void open_url(const std::string& url) { throw std::runtime_error("no system opener is known"); }
    // The same without waiting for the hand-over: `done` runs once, with
    // none when it worked (or the opener still runs after a while), else with
    // the reason; on another thread, or before this returns. Where the
    // system waits for nobody, this is open_url() on the caller's thread.
    virtual void open_url_async(const std::string& url, std::function<void(std::optional<std::string>)> done) {
        std::optional<std::string> error;
        try {
            open_url(url);
        } catch (const std::exception& e) {
            error = e.what();
        }
        done(std::move(error));
    }

    // How the program was packaged ("nsis"); none for a plain program file.
    virtual std::optional<std::string> bundle_type() const { return std::nullopt; }

    // The update-package targets this build takes, most specific first
    // ("linux-x86_64"; "windows-x86_64-nsis", then "windows-x86_64").
    virtual std::vector<std::string> update_targets() const;
    // The folder an update package for `program` is downloaded into and
    // verified in. Linux: the program's own folder, so that the verified file
    // can take the program's place in one rename. Windows: the user's
    // temporary folder, where the installer runs from.
    virtual std::filesystem::path update_package_folder(const std::filesystem::path& program) const;
    // Installs the verified update package in the file `package` (made in
    // update_package_folder) for the program file `program`.
    // Linux: the package file is made executable and renamed over the
    // program file (Restart: the caller starts the program again). Windows:
    // the package is named as the NSIS installer and started
    // (InstallerStarted: the caller ends the process so the installer can
    // replace the program). Throws std::runtime_error with the reason; the
    // program file is then untouched.
    enum class UpdateInstall { Restart, InstallerStarted };
    virtual UpdateInstall install_update(const std::filesystem::path& package, const std::filesystem::path& program);
};

std::shared_ptr<Platform> make_platform();

}  // namespace korvo::platform

#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/headless/headless.hpp"
#include "shell/shell.hpp"
#include "support/platform_fixture.hpp"

namespace korvo::test {

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole application on the headless backend, running its event loop on a
// thread of its own, with its data folder in a temporary folder.
//
// With `commands_recorded` it is the framework under the program's built-in
// configuration and access authority: the framework's plug-ins and the
// program's (the same lists as the program's), the program's own commands
// recorded and each answered "ran" instead of run, and none of the program's
// set-up or window-event handling; the platform, unless one is given, is one
// that records the addresses it is asked to open.
class RunningApp {
public:
    struct Options {
        std::string service_base_url = "http://127.0.0.1:29600";
        bool run_setup = false;  // run the real set-up step (tray, loopback endpoint, tasks)
        std::shared_ptr<platform::Platform> platform;  // none: the real one (or the recording one)
        std::shared_ptr<fw::Runtime> runtime;          // none: the default one
        bool commands_recorded = false;
        // With `commands_recorded`: changes to the built-in context (a test capability).
        std::function<void(fw::AppContext&)> adjust;
    };
    RunningApp() : RunningApp(Options{}) {}
    explicit RunningApp(Options options);
    ~RunningApp();
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    fw::AppHandle app;
    std::shared_ptr<fw::headless::HeadlessBackend> backend;
    std::shared_ptr<RecordingPlatform> platform;  // the recording platform, when one was made
    TempDir data;  // XDG_DATA_HOME

    std::shared_ptr<fw::headless::HeadlessWindow> main_window() const { return backend->window("main"); }
    // The main window's page listens for these events, as the service's pages
    // do through the page API; events reach only pages that listen.
    void listen_in_main(const std::vector<std::string>& events) const;
    std::filesystem::path data_dir() const { return data.path() / "com.tavemi.korvo"; }

    // The window with this label, created on `url` or sent there.
    std::shared_ptr<fw::headless::HeadlessWindow> window(const std::string& label, const std::string& url);
    // A page call from the window `label` on `url`.
    fw::headless::PageAnswer call(const std::string& label, const std::string& url, const std::string& cmd,
                                  const json& args = json::object());
    // The program's own commands that reached it (`commands_recorded`), in order.
    std::vector<std::string> own_calls() const;

private:
    std::thread loop_;
    mutable std::mutex m_;
    std::vector<std::string> own_calls_;
};

// A port on 127.0.0.1 that nothing listens on right now.
int free_port();

}  // namespace korvo::test

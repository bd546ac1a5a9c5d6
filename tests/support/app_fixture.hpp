#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/headless/headless.hpp"
#include "shell/shell.hpp"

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
class RunningApp {
public:
    struct Options {
        std::string service_base_url = "http://127.0.0.1:29600";
        bool run_setup = false;  // run the real set-up step (tray, loopback endpoint, tasks)
        std::shared_ptr<platform::Platform> platform;  // none: the real one
        std::shared_ptr<fw::Runtime> runtime;          // none: the default one
    };
    RunningApp() : RunningApp(Options{}) {}
    explicit RunningApp(Options options);
    ~RunningApp();

    fw::AppHandle app;
    std::shared_ptr<fw::headless::HeadlessBackend> backend;
    TempDir data;  // XDG_DATA_HOME

    std::shared_ptr<fw::headless::HeadlessWindow> main_window() const { return backend->window("main"); }
    // The main window's page listens for these events, as the service's pages
    // do through the page API; events reach only pages that listen.
    void listen_in_main(const std::vector<std::string>& events) const;
    std::filesystem::path data_dir() const { return data.path() / "com.tavemi.korvo"; }

private:
    std::thread loop_;
};

// A port on 127.0.0.1 that nothing listens on right now.
int free_port();

}  // namespace korvo::test

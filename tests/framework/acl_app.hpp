#pragma once
// A running application on the headless backend with the built-in
// configuration and its access authority: the framework's own namespaces and
// the plug-ins the program registers (the same lists as the program's), a
// platform that records the addresses it is asked to open, and an invoke
// handler that records the program's own commands that reach it.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "config/app_context.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless.hpp"
#include "framework/plugins/catalogue.hpp"
#include "base/sys.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"
#include "support/platform_fixture.hpp"

namespace korvo::acl_test {

inline const std::string service = "http://127.0.0.1:29600";
// The service's start page, where most of these tests' calls come from.
inline const std::string page = service + "/inicio";

using test::RecordingPlatform;

// What a test adds to the application: plug-ins beside the program's, its
// own platform in place of the recording one, changes to the built-in
// context (a test capability).
struct GateParts {
    std::vector<std::shared_ptr<fw::Plugin>> plugins;
    std::shared_ptr<platform::Platform> platform;
    std::function<void(fw::AppContext&)> adjust;
};

class GateApp {
public:
    explicit GateApp(GateParts parts = {}) {
        data_ = base::sys::make_temp_dir("korvo-acl-");
        test::set_data_home(data_);
        fw::Builder b(fw::core_plugins());
        fw::add_program_plugins(b);
        for (auto& p : parts.plugins) b.plugin(p);
        b.invoke_handler([this](fw::InvokeCall& call) {
            {
                std::lock_guard lk(m_);
                own_calls_.push_back(call.name);
            }
            call.resolve(json("ran"));
            return true;
        });
        backend = std::make_shared<fw::headless::HeadlessBackend>();
        auto context = config::build_app_context({service, ""});
        if (parts.adjust) parts.adjust(context);
        std::shared_ptr<platform::Platform> used = parts.platform;
        if (!used) used = platform = std::make_shared<RecordingPlatform>();
        app = b.build(std::move(context), backend, used);
        loop_ = std::thread([this] { app->run(); });
        if (!test::eventually([&] { return backend->window("main") != nullptr; }))
            throw std::runtime_error("the main window was not created");
        backend->sync();
    }
    ~GateApp() {
        app->exit(0);
        loop_.join();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }

    // The window with this label, created on `url` or sent there.
    std::shared_ptr<fw::headless::HeadlessWindow> window(const std::string& label, const std::string& url) {
        if (!backend->window(label)) {
            fw::WindowSpec spec;
            spec.label = label;
            spec.url = url;
            app->create_window(spec);
        } else if (backend->window(label)->url() != url) {
            backend->window(label)->navigate(url);
        }
        return backend->window(label);
    }

    fw::headless::PageAnswer call(const std::string& label, const std::string& url, const std::string& cmd,
                                  const json& args = json::object()) {
        return window(label, url)->call(cmd, args);
    }

    std::vector<std::string> own_calls() const {
        std::lock_guard lk(m_);
        return own_calls_;
    }
    std::filesystem::path data_dir() const { return data_ / "com.tavemi.korvo"; }

    fw::AppHandle app;
    std::shared_ptr<fw::headless::HeadlessBackend> backend;
    std::shared_ptr<RecordingPlatform> platform;

private:
    std::filesystem::path data_;
    std::thread loop_;
    mutable std::mutex m_;
    std::vector<std::string> own_calls_;
};

}  // namespace korvo::acl_test

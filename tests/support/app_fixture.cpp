#include "support/app_fixture.hpp"

#include "framework/plugins/store.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace korvo::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("korvo-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

RunningApp::RunningApp(Options o) {
    set_data_home(data.path());
    backend = std::make_shared<fw::headless::HeadlessBackend>();
    shell::RunOptions ro;
    ro.args = {"korvo"};
    ro.make_backend = [b = backend] { return b; };
    ro.platform = o.platform ? o.platform : platform::make_platform();
    ro.runtime = o.runtime;
    ro.settings.service_base_url = o.service_base_url;
    app = shell::build_app(ro);
    auto a = app;
    bool setup = o.run_setup;
    loop_ = std::thread([a, setup] { a->run(setup); });
    if (!eventually([&] { return backend->window("main") != nullptr; })) throw std::runtime_error("the main window was not created");
    backend->sync();
}

RunningApp::~RunningApp() {
    // Write the stores now: a pending automatic save would otherwise bring the
    // removed data folder back.
    if (auto stores = app->try_state<fw::StorePlugin>()) stores->save_all();
    backend->quit(0);
    if (loop_.joinable()) loop_.join();
}

void RunningApp::listen_in_main(const std::vector<std::string>& events) const {
    std::uint64_t handler = 1;
    for (const auto& e : events) {
        auto a = main_window()->call("plugin:event|listen", {{"event", e}, {"handler", handler++}});
        if (!a.ok) throw std::runtime_error("the main window cannot listen for " + e + ": " + a.value.dump());
    }
}

}  // namespace korvo::test

#include "support/app_fixture.hpp"

#include "framework/plugins/store.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    backend = std::make_shared<fw::headless::HeadlessBackend>();
    lib::RunOptions ro;
    ro.args = {"korvo"};
    ro.make_backend = [b = backend] { return b; };
    ro.platform = o.platform ? o.platform : platform::make_platform();
    ro.runtime = o.runtime;
    ro.settings.service_base_url = o.service_base_url;
    app = lib::build_app(ro);
    auto a = app;
    bool setup = o.run_setup;
    loop_ = std::thread([a, setup] { a->run(setup); });
    for (int i = 0; i < 500 && !backend->window("main"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!backend->window("main")) throw std::runtime_error("the main window was not created");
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

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

}  // namespace korvo::test

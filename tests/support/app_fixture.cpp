/*
 * Runs the whole application for a test, with its data home pointed at a fresh temporary folder.
 * The constructor builds the app in one of two ways: through the framework builder, where a
 * handler records and answers the program's own commands, or through the shell's normal build. It
 * then starts the event loop on its own thread and waits for the main window. The destructor saves
 * pending data, quits the backend and joins that thread, so its order matters. `window` and `call`
 * drive pages on the shared headless backend.
 */
#include "support/app_fixture.hpp"

#include "base/sys.hpp"
#include "commands/sync.hpp"
#include "config/app_context.hpp"
#include "framework/plugins/catalogue.hpp"
#include "framework/plugins/store.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace korvo::test {

namespace fs = std::filesystem;

TempDir::TempDir() : path_(base::sys::make_temp_dir("korvo-test-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    // Adds owner rights back on the top folder, in case a test removed them, so the tree can be
    // removed; a failure here is ignored through `ec`.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    remove_tree(path_);
}

RunningApp::RunningApp(Options o) {
    set_data_home(data.path());
    backend = std::make_shared<fw::headless::HeadlessBackend>();
    if (o.commands_recorded) {
        fw::Builder b(fw::core_plugins());
        fw::add_program_plugins(b);
        // Runs for each program command that reaches the handler: the name is stored under `m_`
        // because it is called off the test thread, and the call is answered "ran".
        b.invoke_handler([this](fw::InvokeCall& call) {
            {
                std::lock_guard lk(m_);
                own_calls_.push_back(call.name);
            }
            call.resolve(json("ran"));
            return true;
        });
        if (o.runtime) b.runtime(o.runtime);
        auto context = config::build_app_context({o.service_base_url, ""});
        if (o.adjust) o.adjust(context);
        std::shared_ptr<platform::Platform> used = o.platform;
        // Only when no platform was given is a recording one made and kept in `platform`;
        // otherwise `platform` stays null.
        if (!used) used = platform = std::make_shared<RecordingPlatform>();
        app = b.build(std::move(context), backend, used);
    } else {
        shell::RunOptions ro;
        ro.args = {"korvo"};
        // The shell is handed the fixture's own backend, so `backend->window` sees the windows it
        // creates.
        ro.make_backend = [b = backend] { return b; };
        ro.platform = o.platform ? o.platform : platform::make_platform();
        ro.runtime = o.runtime;
        ro.settings.service_base_url = o.service_base_url;
        app = shell::build_app(ro);
    }
    // The loop thread takes a copy of the handle and the set-up flag rather than `this`.
    auto a = app;
    bool setup = o.run_setup;
    loop_ = std::thread([a, setup] { a->run(setup); });
    if (!eventually([&] { return backend->window("main") != nullptr; })) throw std::runtime_error("the main window was not created");
    backend->sync();
}

RunningApp::~RunningApp() {
    // Write the stores now: a pending automatic save would otherwise bring the
    // removed data folder back.
    (void)commands::flush_sync_folders(*app);
    if (auto stores = app->try_state<fw::StorePlugin>()) stores->save_all();
    // Ending the backend's loop is what lets `run` return, so the join below can finish.
    backend->quit(0);
    if (loop_.joinable()) loop_.join();
}

// Creates the window when the label is new, navigates it when it shows another address, and
// otherwise leaves it as it is.
std::shared_ptr<fw::headless::HeadlessWindow> RunningApp::window(const std::string& label, const std::string& url) {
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

fw::headless::PageAnswer RunningApp::call(const std::string& label, const std::string& url, const std::string& cmd,
                                          const json& args) {
    return window(label, url)->call(cmd, args);
}

std::vector<std::string> RunningApp::own_calls() const {
    std::lock_guard lk(m_);
    return own_calls_;
}

void RunningApp::listen_in_main(const std::vector<std::string>& events) const {
    // Handler numbers start at 1 and go up by one per event in order, so {"a", "b"} listen with
    // handlers 1 and 2.
    std::uint64_t handler = 1;
    for (const auto& e : events) {
        auto a = main_window()->call("plugin:event|listen", {{"event", e}, {"handler", handler++}});
        if (!a.ok) throw std::runtime_error("the main window cannot listen for " + e + ": " + a.value.dump());
    }
}

}  // namespace korvo::test

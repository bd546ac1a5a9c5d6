/*
 * Builds and runs the application object. Builder::build moves its collected parts into App, then
 * initialises the plug-ins in order. App::run gives the backend a ready callback that sets the
 * icon, opens the configured windows and runs the set-up hook. Windows live in a label-keyed map
 * guarded by windows_m_: they are created on the main thread and dropped when their Destroyed
 * event arrives, which also releases what their last document held. The exiting_ flag makes exit
 * and exit_process run the plug-ins' on_exit only for whichever of them is called first.
 */
#include "framework/app.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/sys.hpp"
#include "framework/log.hpp"

namespace korvo::fw {

void answer_in_task(const InvokeCall& call, std::function<void(const InvokeCall&)> answer) {
    // The call is captured by copy, so the task keeps its own InvokeCall after the caller has
    // returned.
    call.app->runtime().spawn_page([call, answer = std::move(answer)]() mutable { run_or_reject(call, answer); });
}

// A field-for-field copy: only the definition's url text is kept, and an unset devtools becomes
// false.
WindowSpec spec_from_definition(const WindowDefinition& d) {
    WindowSpec s;
    s.label = d.label;
    s.url = d.url.url;
    s.title = d.title;
    s.width = d.width;
    s.height = d.height;
    s.min_width = d.min_width;
    s.min_height = d.min_height;
    s.visible = d.visible;
    s.center = d.center;
    s.resizable = d.resizable;
    s.decorations = d.decorations;
    s.skip_taskbar = d.skip_taskbar;
    s.devtools = d.devtools.value_or(false);
    return s;
}

// A missing runtime is replaced by a fresh one; without a platform, program_path_ stays empty and
// no folders are recorded.
App::App(Parts p)
    : ctx_(std::move(p.context)),
      backend_(std::move(p.backend)),
      platform_(std::move(p.platform)),
      runtime_(p.runtime ? std::move(p.runtime) : std::make_shared<Runtime>()),
      plugins_(std::move(p.plugins)),
      state_(std::move(p.state)),
      setup_(std::move(p.setup)),
      window_event_handlers_(std::move(p.window_event_handlers)),
      bridge_(std::move(p.invoke_handler)),
      program_path_(platform_ ? platform_->exe_path() : std::filesystem::path()) {
    // The framework's own namespaces come first, unless the application
    // gives a plug-in of the same name itself.
    for (auto it = p.core_plugins.rbegin(); it != p.core_plugins.rend(); ++it)
        if (*it && !plugin((*it)->name())) plugins_.insert(plugins_.begin(), *it);
    using platform::Folder;
    // Walking core_plugins backwards and inserting each at the front keeps their given order ahead
    // of the application's: core [a,b] with plugins [x] gives [b,x], then [a,b,x].
    if (platform_)
        for (Folder f : {Folder::Home, Folder::Desktop, Folder::Download, Folder::Document, Folder::Data, Folder::Config,
                         Folder::Cache, Folder::Temp, Folder::Startup})
            folders_[f] = platform_->folder(f);
    // The data folder is keyed by the configuration's identifier and looked up once, here.
    if (platform_) app_data_folder_ = platform_->data_dir(ctx_.configuration.identifier);
}

// None both when the folder was never recorded and when the platform itself gave none for it.
std::optional<std::filesystem::path> App::folder(platform::Folder which) const {
    auto it = folders_.find(which);
    return it == folders_.end() ? std::nullopt : it->second;
}

// Empty or relative paths are refused. create_directory makes only the last component, so a
// missing parent leaves the folder absent and gives none. Errors go to ec, not exceptions: the
// second is_directory check alone decides.
std::optional<std::filesystem::path> App::made_folder(platform::Folder which) const {
    auto dir = folder(which);
    if (!dir || dir->empty() || !dir->is_absolute()) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(*dir, ec)) std::filesystem::create_directory(*dir, ec);
    if (!std::filesystem::is_directory(*dir, ec)) return std::nullopt;
    return dir;
}

App::~App() = default;

AppHandle Builder::build(AppContext context, std::shared_ptr<Backend> backend,
                         std::shared_ptr<platform::Platform> platform) {
    parts_.context = std::move(context);
    parts_.backend = std::move(backend);
    parts_.platform = std::move(platform);
    // init_plugins runs only once the App is owned by a shared_ptr, so handle() works inside a
    // plug-in's init.
    auto app = std::make_shared<App>(std::move(parts_));
    // The parts are emptied, core plug-ins included, so a second build starts from nothing.
    parts_ = {};
    app->init_plugins();
    return app;
}

// The first plug-in that throws stops the loop; the ones after it are never initialised.
void App::init_plugins() {
    for (const auto& p : plugins_) {
        try {
            p->init(*this);
        } catch (const std::exception& e) {
            throw std::runtime_error(fmt::format("plugin {} failed to initialize: {}", p->name(), e.what()));
        }
    }
}

// A linear search that returns the first plug-in with that name, so a core plug-in placed ahead
// wins over a later one with the same name.
Plugin* App::plugin(const std::string& name) const {
    for (const auto& p : plugins_)
        if (p->name() == name) return p.get();
    return nullptr;
}

// The icon is set before the windows are made so they get it. The hook runs after them, so it can
// find them with get_window. A throwing hook is fatal.
int App::run(bool with_setup) {
    return backend_->run([this, with_setup] {
        if (ctx_.window_icon) backend_->set_default_icon(*ctx_.window_icon);
        create_configured_windows();
        if (setup_ && with_setup) {
            try {
                setup_(handle());
            } catch (const std::exception& e) {
                fatal(fmt::format("Failed to setup app: {}", e.what()));
            }
        }
    });
}

void App::create_configured_windows() {
    // Definitions with create unset are skipped; any window that fails to open is fatal.
    for (const auto& def : ctx_.configuration.app.windows) {
        if (!def.create) continue;
        try {
            create_window(spec_from_definition(def));
        } catch (const std::exception& e) {
            fatal(fmt::format("failed to create window {}: {}", def.label, e.what()));
        }
    }
}

std::shared_ptr<Window> App::get_window(const std::string& label) const {
    std::lock_guard lk(windows_m_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

bool App::document_showing(const std::string& label, std::uint64_t page) const {
    auto w = get_window(label);
    return w && w->page_id() == page;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
    std::lock_guard lk(windows_m_);
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& [_, w] : windows_) out.push_back(w);
    return out;
}

std::shared_ptr<Window> App::create_window(const WindowSpec& spec) {
    return run_on_main([this, spec]() -> std::shared_ptr<Window> {
        // The whole creation runs on the main thread. A label such as "main/2" passes; an empty
        // label, or one with a space, is refused.
        if (spec.label.empty() || spec.label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-/:_") != std::string::npos)
            throw std::runtime_error(fmt::format("window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`"));
        {
            // The lock is let go while the backend builds the window, so get_window and windows()
            // on other threads are not held up by it.
            std::lock_guard lk(windows_m_);
            if (windows_.count(spec.label)) throw std::runtime_error(fmt::format("a window with label `{}` already exists", shown(spec.label)));
        }
        auto w = backend_->create_window(spec, *this);
        std::lock_guard lk(windows_m_);
        windows_[spec.label] = w;
        return w;
    });
}

// A throwing plug-in is logged and the rest still get on_exit.
void App::plugins_on_exit() {
    for (const auto& p : plugins_) {
        try {
            p->on_exit(*this);
        } catch (const std::exception& e) {
            log().error("plugin {} failed on exit: {}", p->name(), e.what());
        }
    }
}

void App::exit(int code) {
    // Only the first exit call does anything; later ones return at once.
    if (exiting_.exchange(true)) return;
    plugins_on_exit();
    backend_->quit(code);
}

void App::restart() {
    // Buffered output is flushed before the process image is replaced, so it is not lost.
    plugins_on_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    // The path taken at start: once an update has replaced the file, the
    // running image's own link names the old, deleted file.
    //
    // The old image's children are ended on the main thread: while it waits
    // there, the web views cannot start new helpers in place of the ones
    // being ended, and a helper ended as it starts ends the whole program.
    if (!program_path_.empty()) run_on_main([this] { base::sys::restart_program(program_path_); });
    // Reached when there is no program path or restart_program returned.
    fatal("failed to restart the application");
}

void App::exit_process(int code) {
    // Plug-ins are skipped here when exit already ran their on_exit.
    if (!exiting_.exchange(true)) plugins_on_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    base::sys::exit_now(code);
}

void App::on_window_event(Window& window, WindowEvent& event) {
    // The handlers hear the event while the window is still in the map.
    for (const auto& h : window_event_handlers_) h(window, event);
    if (event.kind == WindowEventKind::Destroyed) {
        bool gone = false;
        {
            std::lock_guard lk(windows_m_);
            // Only the very same object is erased, so a newer window that took over the label
            // stays.
            if (auto it = windows_.find(window.label()); it != windows_.end() && it->second.get() == &window) {
                windows_.erase(it);
                gone = true;
            }
        }
        // The window's last document is gone with it.
        if (gone) resources_.release_documents(window.label(), std::nullopt);
    }
}

// Passes the window's current page id, where the Destroyed path passes none.
void App::on_new_document(Window& window) { resources_.release_documents(window.label(), window.page_id()); }

}  // namespace korvo::fw

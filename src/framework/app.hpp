#pragma once
#include <atomic>
#include <chrono>
#include <optional>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/backend.hpp"
#include "framework/bridge.hpp"
#include "framework/context.hpp"
#include "framework/invoke.hpp"
#include "framework/page_events.hpp"
#include "framework/plugin.hpp"
#include "framework/resources.hpp"
#include "framework/runtime.hpp"
#include "platform/platform.hpp"

namespace korvo::fw {

using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
class App;
using AppHandle = std::shared_ptr<App>;
using SetupHook = std::function<void(AppHandle)>;  // throws to fail

// The running application: managed state by type, windows by label, events,
// plug-ins, the runtime and the page-call bridge. Its work is split by job:
// windows, state and plug-ins in app.cpp, events in page_events.cpp, what
// windows may show in navigation.cpp, the bridge in bridge.cpp.
class App : public std::enable_shared_from_this<App>, public WindowHost {
public:
    struct Parts {
        AppContext context;
        std::shared_ptr<Backend> backend;
        std::shared_ptr<platform::Platform> platform;
        std::shared_ptr<Runtime> runtime;
        // The framework's own namespaces (plugins/catalogue.hpp): they come
        // first, in this order, except where `plugins` has one of the same name.
        std::vector<std::shared_ptr<Plugin>> core_plugins;
        std::vector<std::shared_ptr<Plugin>> plugins;
        std::unordered_map<std::type_index, std::shared_ptr<void>> state;
        SetupHook setup;
        InvokeHandler invoke_handler;
        std::vector<WindowEventHandler> window_event_handlers;
    };
    explicit App(Parts parts);
    ~App() override;

    const AppContext& context() const { return ctx_; }
    const SemVer& package_version() const { return ctx_.package.version; }
    Runtime& runtime() { return *runtime_; }
    Backend& backend() { return *backend_; }
    platform::Platform& platform() { return *platform_; }
    // One of the user's base folders as the platform named it when the
    // application was made: what a page writes later (the user's folder
    // list, say) does not move it. None when unknown.
    std::optional<std::filesystem::path> folder(platform::Folder which) const;
    // That folder, made first when it is not there yet (the folder alone, in
    // a parent that exists), as the desktop's own folder tool makes the
    // user's usual folders. None when it is unknown or cannot be made.
    std::optional<std::filesystem::path> made_folder(platform::Folder which) const;
    // The application's own data folder (its stores), taken when the
    // application was made. None when unknown.
    const std::optional<std::filesystem::path>& data_folder() const { return app_data_folder_; }
    AppHandle handle() { return shared_from_this(); }
    // What the pages hold by resource id.
    ResourceTable& resources() { return resources_; }

    // Runs the event loop: creates the configured windows, runs the set-up
    // hook (unless told not to, for tests), then serves events until exit.
    // Returns the exit code.
    int run(bool with_setup = true);

    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lk(state_m_);
        state_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lk(state_m_);
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    template <class T>
    std::shared_ptr<T> state() const {
        auto v = try_state<T>();
        if (!v) throw std::runtime_error(std::string("state not managed for type ") + typeid(T).name());
        return v;
    }

    Plugin* plugin(const std::string& name) const;

    std::shared_ptr<Window> get_window(const std::string& label) const;
    std::vector<std::shared_ptr<Window>> windows() const;
    // Whether window `label` is there and shows the document `page` (a page_id). Any thread.
    bool document_showing(const std::string& label, std::uint64_t page) const;
    // Creates a window on the main thread (waiting when called elsewhere).
    // Throws std::runtime_error on failure, e.g. a label already in use.
    std::shared_ptr<Window> create_window(const WindowSpec& spec);
    // What happened to a window: the window-event handlers hear it first (WindowHost).
    void on_window_event(Window& window, WindowEvent& event) override;
    // What the last document of the window opened through the bridge (files,
    // requests, images, menus, tray icons) is released, as its listeners are.
    void on_new_document(Window& window) override;

    // Events for the pages (page_events.cpp).
    // Sends an event to every window whose page listens for it. Throws
    // std::invalid_argument for an invalid event name.
    void emit(const std::string& event, const json& payload);
    void emit(const std::string& event, const ordered_json& payload);
    // Sends an event to the page of one window, when it listens for it;
    // nothing when no window has the label. Throws std::invalid_argument for an invalid event name.
    void emit_to(const std::string& label, const std::string& event, const json& payload);

    // Orderly exit: plug-ins get on_exit (stores are saved), the loop ends.
    void exit(int code);
    // Ends the running instance and starts the program file again.
    [[noreturn]] void restart();
    // Ends the process at once with `code`; plug-ins still get on_exit so
    // that nothing written is lost. The event loop is not asked to end.
    [[noreturn]] void exit_process(int code);
    // The program file as it was when the application started (an update may
    // have replaced the file since).
    const std::filesystem::path& program_path() const { return program_path_; }

    void post(std::function<void()> fn) { backend_->post(std::move(fn)); }
    // Runs `f` on the main thread and waits for its result (or exception).
    template <class F>
    auto run_on_main(F f) -> decltype(f()) {
        if (backend_->on_main_thread()) return f();
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = task->get_future();
        backend_->post([task] { (*task)(); });
        return fut.get();
    }

    // The page-call bridge (WindowHost; bridge.cpp).
    void on_page_message(Window& window, const std::string& message, const std::string& page_url,
                         bool top_frame) override;
    std::string page_script() override;
    std::string bridge_script(const std::string& post_expression, const std::string& next_expression) override;
    std::string own_pages() override;
    // The per-start key every page call must carry.
    const std::string& invoke_key() const override { return bridge_.key(); }

    // What windows may show (navigation.cpp): the service's origin only;
    // anything else is kept out of the windows.
    bool may_load(const std::string& url) override;
    // http(s) addresses go to the system's browser (on a task of its own);
    // others, and the application's own loopback endpoint, are dropped.
    void open_externally(const std::string& url) override;
    bool is_own_endpoint(const std::string& url) override;
    // Downloads that the service's pages start go to the download folder.
    std::optional<std::string> download_folder(const std::string& request_url, const std::string& referrer,
                                               const std::string& response_url) override;

    // Hands a checked address (http, https or mailto) to the system's
    // browser and waits for the hand-over. An address on the service's own
    // origin is noted first, whether or not a browser then opens. Throws
    // std::runtime_error when the address is the application's loopback
    // endpoint, is on the service's origin while another program holds the
    // endpoint's port, or the system could not hand it over.
    void open_in_browser(const std::string& address);
    // The same without waiting: `done` runs once, with none when the address
    // was handed over, else with the reason (on the opener's watcher, or
    // before this returns). Waiting for the opener holds no thread.
    void open_in_browser_async(const std::string& address, std::function<void(std::optional<std::string>)> done);
    // When an address on the service's origin was last handed to the
    // system's browser (by the runtime's clock); none before the first.
    std::optional<std::chrono::steady_clock::time_point> service_page_opened_in_browser() const;

    // The paths the person picked in an open dialog (`for_saving` false) or
    // a save dialog during this start, as the dialog gave them. The
    // program's own file commands take them where the fs scope does not
    // reach (fs_scope.hpp).
    void note_picked_paths(const std::vector<std::string>& paths, bool for_saving);
    // `path` (absolute) is one of them, compared lexically normal.
    bool was_picked(const std::filesystem::path& path, bool for_saving) const;

    // The loopback port the application serves itself on: no window loads
    // an address of it and none is handed to the system's browser.
    void set_own_endpoint_port(int port) { own_endpoint_port_ = port; }
    // Whether the application holds that port: endpoint_bound() once it
    // does; endpoint_held_elsewhere() when another program holds it (no
    // effect once bound). Meanwhile no address on the service's origin goes
    // to the system's browser, since the browser login would hand its token
    // to that program: open_in_browser() refuses it, and `tell_user` is
    // called the first time it does.
    void endpoint_bound();
    void endpoint_held_elsewhere(std::function<void()> tell_user);
    // For the service's pages: a page of the program's own that says the
    // service cannot be reached, tries again by itself and then loads `url`.
    std::string unreachable_page(const std::string& url) override;

    // The listeners a document registered through the bridge (the event
    // plug-in's listen and unlisten; page_events.cpp). An event reaches a window only when its
    // showing document listens for it and the access-control tables admit
    // listening for the window's current address.
    void add_listener(const std::string& label, std::uint64_t page, const std::string& event, std::uint64_t handler);
    void remove_listener(const std::string& label, std::uint64_t page, const std::string& event, std::uint64_t handler);

    // Initialises the plug-ins in registration order (Builder::build).
    void init_plugins();

private:
    // Lets every plug-in finish (stores are saved); failures are logged.
    void plugins_on_exit();
    bool may_listen(const std::string& label, const std::string& page_url) const;
    // The payload's text is made only when some page is to have it.
    void emit_text(const std::string& event, const std::function<std::string()>& payload_json,
                   const std::string* label = nullptr);
    void create_configured_windows();

    AppContext ctx_;
    std::shared_ptr<Backend> backend_;
    std::shared_ptr<platform::Platform> platform_;
    std::shared_ptr<Runtime> runtime_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    mutable std::mutex state_m_;
    // Hashed, not ordered: the Windows C++ runtime orders the type of an
    // unnamed namespace inconsistently against other types.
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
    SetupHook setup_;
    std::vector<WindowEventHandler> window_event_handlers_;
    Bridge bridge_;
    mutable std::mutex windows_m_;
    std::map<std::string, std::shared_ptr<Window>> windows_;
    PageListeners listeners_;
    std::filesystem::path program_path_;
    std::atomic<bool> exiting_{false};
    ResourceTable resources_{[this](const std::string& label, std::uint64_t page) { return document_showing(label, page); }};
    std::atomic<int> own_endpoint_port_{0};
    std::map<platform::Folder, std::optional<std::filesystem::path>> folders_;
    std::optional<std::filesystem::path> app_data_folder_;
    mutable std::mutex browser_m_;
    std::optional<std::chrono::steady_clock::time_point> service_page_opened_;
    bool endpoint_bound_ = false;
    std::function<void()> endpoint_elsewhere_;  // set while another program holds the port, until told
    bool endpoint_elsewhere_told_ = false;
    bool endpoint_is_elsewhere_ = false;
    mutable std::mutex picked_m_;
    std::set<std::filesystem::path> picked_to_open_, picked_to_save_;
};

// Collects what the application is made of, in registration order.
class Builder {
public:
    // `core_plugins`: the framework's own namespaces (fw::core_plugins() of
    // plugins/catalogue.hpp), which come before the plug-ins registered here.
    explicit Builder(std::vector<std::shared_ptr<Plugin>> core_plugins) {
        parts_.core_plugins = std::move(core_plugins);
    }
    template <class P>
    Builder& plugin(std::shared_ptr<P> p) {
        manage<P>(p);
        parts_.plugins.push_back(std::move(p));
        return *this;
    }
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        parts_.state.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
        return *this;
    }
    Builder& setup(SetupHook hook) {
        parts_.setup = std::move(hook);
        return *this;
    }
    Builder& invoke_handler(InvokeHandler h) {
        parts_.invoke_handler = std::move(h);
        return *this;
    }
    Builder& on_window_event(WindowEventHandler h) {
        parts_.window_event_handlers.push_back(std::move(h));
        return *this;
    }
    Builder& runtime(std::shared_ptr<Runtime> rt) {
        parts_.runtime = std::move(rt);
        return *this;
    }
    // Builds the application; plug-ins are initialised in registration order.
    // Throws std::runtime_error when a plug-in cannot be initialised.
    AppHandle build(AppContext context, std::shared_ptr<Backend> backend,
                    std::shared_ptr<platform::Platform> platform);

private:
    App::Parts parts_;
};

}  // namespace korvo::fw

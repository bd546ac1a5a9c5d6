#include "framework/app.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cctype>
#include <cstdio>

#include "framework/log.hpp"
#include "framework/plugins/app.hpp"
#include "framework/plugins/event.hpp"
#include "framework/plugins/image.hpp"
#include "framework/plugins/menu.hpp"
#include "framework/plugins/store.hpp"
#include "framework/plugins/path.hpp"
#include "framework/plugins/resources.hpp"
#include "framework/plugins/webview.hpp"
#include "framework/plugins/window.hpp"
#include "base/text.hpp"
#include "base/sys.hpp"

extern const char page_api_js[];
extern const char unreachable_html[];
extern const char bridge_world_js[];

namespace korvo::fw {

namespace {

std::string fresh_key() {
    if (sodium_init() < 0) fatal("the random number source cannot be initialised");
    unsigned char raw[24];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace


bool event_name_valid(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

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
    s.focus = d.focus;
    s.drag_drop = d.drag_drop_enabled;
    s.devtools = d.devtools.value_or(false);
    return s;
}

App::App(Parts p)
    : ctx_(std::move(p.context)),
      backend_(std::move(p.backend)),
      platform_(std::move(p.platform)),
      runtime_(p.runtime ? std::move(p.runtime) : std::make_shared<Runtime>()),
      plugins_(std::move(p.plugins)),
      state_(std::move(p.state)),
      setup_(std::move(p.setup)),
      invoke_handler_(std::move(p.invoke_handler)),
      window_event_handlers_(std::move(p.window_event_handlers)),
      key_(fresh_key()),
      program_path_(platform_ ? platform_->exe_path() : std::filesystem::path()) {
    // The framework's own namespaces come first; the page API's listen()
    // relies on the event commands.
    std::vector<std::shared_ptr<Plugin>> core = {std::make_shared<EventPlugin>(), std::make_shared<AppPlugin>(),
                                                 std::make_shared<PathPlugin>(), std::make_shared<WindowPlugin>(),
                                                 std::make_shared<WebviewPlugin>(), std::make_shared<ResourcesPlugin>(),
                                                 std::make_shared<ImagePlugin>(),
                                                 std::make_shared<MenuPlugin>(),
                                                 std::make_shared<TrayPlugin>()};
    for (auto it = core.rbegin(); it != core.rend(); ++it)
        if (!plugin((*it)->name())) plugins_.insert(plugins_.begin(), *it);
    using platform::Folder;
    if (platform_)
        for (Folder f : {Folder::Home, Folder::Desktop, Folder::Download, Folder::Document, Folder::Data, Folder::Config,
                         Folder::Cache, Folder::Temp})
            folders_[f] = platform_->folder(f);
}

std::optional<std::filesystem::path> App::folder(platform::Folder which) const {
    auto it = folders_.find(which);
    return it == folders_.end() ? std::nullopt : it->second;
}

App::~App() = default;

AppHandle Builder::build(AppContext context, std::shared_ptr<Backend> backend,
                         std::shared_ptr<platform::Platform> platform) {
    parts_.context = std::move(context);
    parts_.backend = std::move(backend);
    parts_.platform = std::move(platform);
    auto app = std::make_shared<App>(std::move(parts_));
    parts_ = {};
    app->init_plugins();
    return app;
}

void App::init_plugins() {
    for (const auto& p : plugins_) {
        try {
            p->init(*this);
        } catch (const std::exception& e) {
            throw std::runtime_error(fmt::format("plugin {} failed to initialize: {}", p->name(), e.what()));
        }
    }
}

Plugin* App::plugin(const std::string& name) const {
    for (const auto& p : plugins_)
        if (p->name() == name) return p.get();
    return nullptr;
}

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

std::vector<std::shared_ptr<Window>> App::windows() const {
    std::lock_guard lk(windows_m_);
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& [_, w] : windows_) out.push_back(w);
    return out;
}

std::shared_ptr<Window> App::create_window(const WindowSpec& spec) {
    return run_on_main([this, spec]() -> std::shared_ptr<Window> {
        if (spec.label.empty() || spec.label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-/:_") != std::string::npos)
            throw std::runtime_error(fmt::format("window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`"));
        {
            std::lock_guard lk(windows_m_);
            if (windows_.count(spec.label)) throw std::runtime_error(fmt::format("a window with label `{}` already exists", spec.label));
        }
        auto w = backend_->create_window(spec, *this);
        std::lock_guard lk(windows_m_);
        windows_[spec.label] = w;
        return w;
    });
}

void App::emit(const std::string& event, const json& payload) { emit_text(event, json_text(payload)); }

void App::emit(const std::string& event, const ordered_json& payload) {
    emit_text(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

void App::emit_to(const std::string& label, const std::string& event, const json& payload) {
    emit_text(event, json_text(payload), &label);
}

void App::emit_text(const std::string& event, const std::string& payload_json, const std::string* label) {
    if (!event_name_valid(event))
        throw std::invalid_argument("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    std::string script =
        fmt::format("window.__korvoBridge&&window.__korvoBridge.__emit({},{})", json(event).dump(), payload_json);
    auto deliver = [&](Window& w) {
        // Only the document that listened, and only while its address may listen.
        std::uint64_t page = w.page_id();
        if (!listening(w.label(), page, event) || !may_listen(w.label(), w.url())) return;
        w.eval(script, page);
    };
    if (label) {
        if (auto w = get_window(*label)) deliver(*w);
        return;
    }
    for (const auto& w : windows()) deliver(*w);
}

bool App::may_listen(const std::string& label, const std::string& page_url) const {
    auto page = net::try_parse_url(page_url);
    if (!page || !ctx_.access_authority) return false;
    return !ctx_.access_authority->check_plugin_command("plugin:event|listen", label, *page, ctx_.is_local_page(*page));
}

void App::add_listener(const std::string& label, std::uint64_t page, const std::string& event, std::uint64_t handler) {
    std::lock_guard lk(listeners_m_);
    auto& l = listeners_[label];
    if (l.page != page) l = {page, {}};
    l.handlers.emplace(event, handler);
}

void App::remove_listener(const std::string& label, std::uint64_t page, const std::string& event,
                          std::uint64_t handler) {
    std::lock_guard lk(listeners_m_);
    auto it = listeners_.find(label);
    if (it == listeners_.end() || it->second.page != page) return;
    it->second.handlers.erase({event, handler});
}

bool App::listening(const std::string& label, std::uint64_t page, const std::string& event) const {
    std::lock_guard lk(listeners_m_);
    auto it = listeners_.find(label);
    if (it == listeners_.end() || it->second.page != page) return false;
    auto h = it->second.handlers.lower_bound({event, 0});
    return h != it->second.handlers.end() && h->first == event;
}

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
    if (exiting_.exchange(true)) return;
    plugins_on_exit();
    backend_->quit(code);
}

void App::restart() {
    plugins_on_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    // The path taken at start: once an update has replaced the file, the
    // running image's own link names the old, deleted file.
    if (!program_path_.empty()) base::sys::restart_program(program_path_);
    fatal("failed to restart the application");
}

void App::exit_process(int code) {
    if (!exiting_.exchange(true)) plugins_on_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    base::sys::exit_now(code);
}

std::string App::own_pages() {
    const auto& fl = ctx_.configuration.build.frontend_location;
    return fl ? fl->text : std::string();
}

std::string App::page_script() {
    std::string s;
    if (ctx_.page_api_scripts.empty()) s = page_api_js;
    for (auto part : ctx_.page_api_scripts) s.append(part).append("\n");
    replace_all(s, "__KORVO_PAGES__", json(own_pages()).dump());
    return s;
}

std::string App::bridge_script() {
    std::string s = bridge_world_js;
    replace_all(s, "__KORVO_PAGES__", json(own_pages()).dump());
    replace_all(s, "__KORVO_KEY__", key_);
    replace_all(s, "__KORVO_POST__", backend_->post_message_js());
    return s;
}

bool App::may_load(const std::string& url) {
    // The service's own origin, and about:blank, which holds no one's content.
    if (url == "about:blank") return true;
    auto page = net::try_parse_url(url);
    const auto& fl = ctx_.configuration.build.frontend_location;
    return page && fl && page->origin() == fl->origin();
}

std::string App::unreachable_page(const std::string& url) {
    auto page = net::try_parse_url(url);
    if (!page || (page->scheme != "http" && page->scheme != "https") || !may_load(url)) return {};
    // The address it shows leaves out the query, which may hold a token.
    std::string shown = page->origin() + page->path, text;
    for (char c : shown) {
        switch (c) {
            case '&': text += "&amp;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            case '"': text += "&quot;"; break;
            default: text += c;
        }
    }
    std::string address = json(page->text).dump(), safe;
    for (char c : address) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
    std::string s = unreachable_html;
    replace_all(s, "__KORVO_ADDRESS_TEXT__", text);
    replace_all(s, "__KORVO_ADDRESS_JSON__", safe);
    return s;
}

void App::open_externally(const std::string& url) {
    auto page = net::try_parse_url(url);
    if (!page || (page->scheme != "http" && page->scheme != "https") || is_own_endpoint(url)) {
        log().info("a window was kept from an address it may not show");
        return;
    }
    // The hand-over waits for the system's opener; the window's loop does not.
    std::weak_ptr<App> weak = weak_from_this();
    auto open = [weak, address = page->text] {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->open_in_browser(address);
        } catch (const std::exception& e) {
            log().warn("the system's browser could not be started: {}", e.what());
        }
    };
    try {
        runtime_->spawn(open);
    } catch (const std::exception& e) {
        log().warn("the system's browser could not be started: {}", e.what());
    }
}

namespace {

// Names this computer's loopback interface: "localhost" (and names below it),
// 127.0.0.0/8, the unspecified address and IPv6's loopback.
bool loopback_host(std::string host) {
    host = base::ascii_lower(std::move(host));
    if (host == "localhost" || host.ends_with(".localhost") || host == "0.0.0.0" || host == "[::1]" ||
        host == "[::]" || host == "[::ffff:127.0.0.1]")
        return true;
    if (!host.starts_with("127.")) return false;
    return host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

bool App::is_own_endpoint(const std::string& url) {
    int port = own_endpoint_port_;
    if (port == 0) return false;
    auto page = net::try_parse_url(url);
    return page && page->effective_port() == port && loopback_host(page->host);
}

void App::open_in_browser(const std::string& address) {
    if (is_own_endpoint(address)) throw std::runtime_error("the application's own endpoint is not opened in a browser");
    auto page = net::try_parse_url(address);
    const auto& fl = ctx_.configuration.build.frontend_location;
    if (page && fl && page->origin() == fl->origin()) {
        std::lock_guard lk(browser_m_);
        service_page_opened_ = runtime_->clock().now();
    }
    if (!platform_) throw std::runtime_error("no system opener is known");
    platform_->open_url(address);
}

std::optional<std::string> App::download_folder(const std::string& request_url, const std::string& referrer,
                                                const std::string& response_url) {
    // On the service's origin: an http(s) address there, or a blob made by
    // one of its pages. A data address carries no origin of its own.
    auto on_service = [this](const std::string& url) {
        std::string_view u = url;
        if (u.starts_with("blob:")) u.remove_prefix(5);
        return (u.starts_with("http://") || u.starts_with("https://")) && may_load(std::string(u));
    };
    bool asked_here = request_url.starts_with("data:") ? !referrer.empty() : on_service(request_url);
    if (!asked_here || (!referrer.empty() && !on_service(referrer))) return std::nullopt;
    if (!response_url.empty() && response_url != request_url && !on_service(response_url)) return std::nullopt;
    auto dir = folder(platform::Folder::Download);
    if (!dir || dir->empty()) return std::nullopt;
    return base::sys::utf8_text(*dir);
}

std::optional<std::chrono::steady_clock::time_point> App::service_page_opened_in_browser() const {
    std::lock_guard lk(browser_m_);
    return service_page_opened_;
}

void App::on_window_event(Window& window, WindowEvent& event) {
    for (const auto& h : window_event_handlers_) h(window, event);
    if (event.kind == WindowEventKind::Destroyed) {
        std::lock_guard lk(windows_m_);
        if (auto it = windows_.find(window.label()); it != windows_.end() && it->second.get() == &window)
            windows_.erase(it);
    }
}

void App::on_page_message(Window& window, const std::string& message, const std::string& page_url, bool top_frame) {
    // Whatever a page posts, nothing of it may end the program: every field is
    // read by its type, and a failure while handling the call is its answer.
    try {
        handle_page_message(window, message, page_url, top_frame);
    } catch (const std::exception& e) {
        log().warn("a page message in window {} was dropped: {}", window.label(), e.what());
    } catch (...) {
        log().warn("a page message in window {} was dropped", window.label());
    }
}

void App::handle_page_message(Window& window, const std::string& message, const std::string& page_url,
                              bool top_frame) {
    if (!top_frame) {
        log().warn("a page call from a sub-frame of window {} was refused", window.label());
        return;
    }
    json m = parse_json(message);
    if (!m.is_object()) return;
    auto key = m.find("key");
    if (key == m.end() || !key->is_string() || !same_secret(key->get_ref<const std::string&>(), key_)) {
        log().warn("a page call without the right key was refused in window {}", window.label());
        return;
    }
    // Without a whole-number id the call cannot be answered.
    auto id_field = m.find("id");
    if (id_field == m.end() || !id_field->is_number_unsigned()) return;

    auto id = id_field->get<std::uint64_t>();
    std::weak_ptr<Window> target = get_window(window.label());
    InvokeCall call;
    call.window_label = window.label();
    call.page_url = page_url;
    call.page_id = window.page_id();
    call.app = handle();
    // The answer goes to the document that asked, never to one that came after it.
    call.responder = std::make_shared<Responder>([target, id, page = call.page_id](bool ok, const std::string& text) {
        if (auto w = target.lock())
            w->eval(fmt::format("window.__korvoBridge&&window.__korvoBridge.__answer({},{},{})", id, ok ? "true" : "false", text),
                    page);
    });

    auto cmd = m.find("cmd");
    auto bytes = m.find("bytes");
    if (cmd == m.end() || !cmd->is_string()) {
        call.reject("the page message names no command");
        return;
    }
    call.name = cmd->get<std::string>();
    if (bytes != m.end() && !bytes->is_boolean()) {
        call.reject("the page message for " + call.name + " is malformed");
        return;
    }
    call.bytes_payload = bytes != m.end() && bytes->get<bool>();
    if (!call.bytes_payload) {
        auto args = m.find("args");
        call.args = args == m.end() ? json::object() : *args;
    }

    auto page = net::try_parse_url(page_url);
    bool local = page && ctx_.is_local_page(*page);
    bool plugin_call = call.name.rfind("plugin:", 0) == 0;
    if (plugin_call || !local || (ctx_.access_authority && ctx_.access_authority->app_commands_looked_up())) {
        std::optional<std::string> refused = AccessAuthority::refusal(call.name);
        if (page && ctx_.access_authority)
            refused = ctx_.access_authority->check_plugin_command(call.name, call.window_label, *page, local);
        if (refused) {
            log().debug("page call {} refused in window {}", call.name, call.window_label);
            call.reject(*refused);
            return;
        }
    }
    route_call(call);
}

void App::route_call(InvokeCall& call) {
    try {
        if (call.name.rfind("plugin:", 0) == 0) {
            auto bar = call.name.find('|');
            if (bar != std::string::npos) {
                Plugin* p = plugin(call.name.substr(7, bar - 7));
                if (p && p->invoke(call.name.substr(bar + 1), call)) return;
            }
        } else if (invoke_handler_ && invoke_handler_(call)) {
            return;
        }
        call.reject(fmt::format("Command {} not found", call.name));
    } catch (const std::exception& e) {
        call.reject(e.what());
    } catch (...) {
        call.reject("the command failed");
    }
}

}  // namespace korvo::fw

/*
 * Serves the loopback endpoint through which later starts of the program and the service's page in
 * the user's browser drive the running instance. run_loopback_endpoint binds a LoopbackServer and
 * handles one request at a time: it checks Host, Origin and Fetch Metadata, then
 * handle_loopback_target picks a route by prefix and carries it out. A token from the
 * browser-login callback goes through desktop_callback. It is taken at once while a browser login
 * is under way, and otherwise only after the user agrees in a dialog that a task asks. The handler
 * and those question tasks share the BrowserLogin state, kept on the application and guarded by
 * its mutex.
 */
#include "shell/loopback.hpp"

#include <httplib.h>

#include <cctype>
#include <mutex>

#include "config/service.hpp"
#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "shell/loopback_server.hpp"
#include "shell/shell.hpp"
#include "base/sys.hpp"
#include "sync/store.hpp"
#include "tray/module_windows.hpp"
#include "tray/tray_menu.hpp"

namespace korvo::shell {

// Only the prefix is tested, so "/show-panelX" matches too, and the query string is never looked
// at.
Route route_of(const std::string& target) {
    auto starts = [&](const char* p) { return target.rfind(p, 0) == 0; };
    if (starts("/show-panel")) return Route::ShowPanel;
    if (starts("/open-module")) return Route::OpenModule;
    if (starts("/desktop-callback")) return Route::DesktopCallback;
    return Route::None;
}

// Example with marker "token=": "/desktop-callback?token=a%40b+c&x=1" gives "a%40b+c", and
// "…?token=atoken=b" gives "a".
std::optional<std::string> query_value(const std::string& target, const std::string& marker) {
    auto at = target.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + marker.size();
    std::size_t end = target.find(marker, start);
    std::string v = target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return v.substr(0, v.find('&'));
}

// Only these two forms change, so every other percent escape stays as sent. Example: "a%40b+c"
// becomes "a@b c".
std::string callback_token(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        if (value.compare(i, 3, "%40") == 0) {
            out += '@';
            i += 3;
        } else {
            out += value[i] == '+' ? ' ' : value[i];
            ++i;
        }
    }
    return out;
}

// Rows are searched in table order and the first whose module equals the name wins.
ModuleWindowRow module_window_row(const std::string& name) {
    for (const auto& row : tray::module_table)
        if (name == row.module) return {row.label, row.width, row.height};
    return {"Modulo", 700, 500};
}

namespace {

// A target without "name=" does nothing, yet handle_loopback_target still reports it handled, so
// the request gets a 200.
void open_module(const fw::AppHandle& app, const std::string& target) {
    auto name = query_value(target, "name=");
    if (!name) return;
    if (*name == "tablero") {
        tray::show_dashboard(*app);
        return;
    }
    auto row = module_window_row(*name);
    // Made on the main thread; the endpoint answers without waiting for it.
    tray::post_module_window(app, *name, row.title, row.width, row.height);
}

// Whether a browser login is under way, and the one question open at a time
// about a token that came while none was.
struct BrowserLogin {
    // Guards both fields; the endpoint's handler and the question tasks take it from different
    // threads.
    std::mutex m;
    // When desktop_callback last took a token as under way. A later token counts as under way
    // again only after a newer hand-over to the browser.
    std::optional<std::chrono::steady_clock::time_point> token_came;
    // True from the moment a question is decided on until its task ends or fails to spawn.
    bool asking = false;
};

// Created on first use and then kept as application state, so every later request and question
// task sees the same object.
std::shared_ptr<BrowserLogin> browser_login(fw::App& app) {
    if (auto s = app.try_state<BrowserLogin>()) return s;
    app.manage(std::make_shared<BrowserLogin>());
    return app.state<BrowserLogin>();
}

// The callback's steps once its token is taken: stored, "main" hidden, and
// the folder picker when no folder is chosen.
void take_token(const fw::AppHandle& app, const std::string& token) {
    // When the store cannot be opened nothing is stored, and a failed save is swallowed. Either
    // way the panel is still hidden and the folder check is made.
    if (auto store = fw::open_store(*app, config::auth_store_file)) {
        store->set("token", token);
        try {
            store->save();
        } catch (...) {
        }
    }
    tray::hide_panel(*app);
    // start_sync_folder_picker does nothing when a picker already runs for this application.
    if (!sync::sync_folder_chosen(fw::store_text(*app, config::sync_store_file, "sync_folder")))
        start_sync_folder_picker(app);
}

// A token that no login of this client asked for: stored only when the user
// agrees. The question runs on a task; the request is answered at once.
void ask_before_taking(const fw::AppHandle& app, const std::shared_ptr<BrowserLogin>& login, std::string token) {
    {
        // Only one question at a time: a token that arrives while one is open is dropped, neither
        // stored nor asked about.
        std::lock_guard lk(login->m);
        if (login->asking) return;
        login->asking = true;
    }
    auto ask = [app, login, token = std::move(token)] {
        // Its destructor clears `asking` when the task ends, whether the dialog returns or throws.
        struct Asked {
            std::shared_ptr<BrowserLogin> login;
            ~Asked() {
                std::lock_guard lk(login->m);
                login->asking = false;
            }
        } asked{login};
        auto spec = browser_login_question();
        // The dialog runs on the main thread while this task waits for its answer; only "ok"
        // stores the token.
        std::string answer = app->run_on_main([&app, &spec] { return app->backend().message_dialog(spec); });
        if (answer == "ok") take_token(app, token);
    };
    // When the task cannot be spawned, `asking` is cleared again and the token is dropped unasked.
    try {
        app->runtime().spawn(std::move(ask));
    } catch (const std::exception&) {
        std::lock_guard lk(login->m);
        login->asking = false;
    }
}

void desktop_callback(const fw::AppHandle& app, const std::string& target, bool from_service) {
    auto value = query_value(target, "token=");
    if (!value) return;
    std::string token = callback_token(*value);
    auto login = browser_login(*app);
    // A token carried by the service's own fetch is under way whatever the time.
    bool under_way = from_service;
    {
        std::lock_guard lk(login->m);
        // The runtime's clock, which tests can replace.
        auto now = app->runtime().clock().now();
        auto opened = app->service_page_opened_in_browser();
        // From the hand-over to the browser until 10 minutes later or the
        // first token after it.
        if (opened && now - *opened < browser_login_window && (!login->token_came || *login->token_came < *opened))
            under_way = true;
        // Recording the time closes the window. Example: the page opens at 0 and a token at 3 min
        // is taken and recorded. Another token at 4 min finds token_came not before the opening,
        // so the user is asked. Service tokens record the time too.
        if (under_way) login->token_came = now;
    }
    if (under_way) take_token(app, token);
    else ask_before_taking(app, login, std::move(token));
}

// The header names a preflight may ask for, as sent: a list of tokens.
bool header_list(const std::string& s) {
    // Any other character refuses the whole value, so the asked headers are echoed back only as a
    // plain list; an empty value passes.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ',' || c == ' ')) return false;
    return true;
}

}  // namespace

fw::MessageSpec browser_login_question() {
    fw::MessageSpec spec;
    spec.title = "Korvo";
    spec.message =
        "Un navegador ha enviado a Korvo un inicio de sesión que no se ha pedido desde este programa. "
        "¿Quieres iniciar sesión con la cuenta que ha enviado el navegador?\n\n"
        "Si no acabas de iniciar sesión en el navegador, pulsa «Cancelar».";
    spec.kind = "warning";
    spec.buttons = "okCancel";
    spec.cancel_by_default = true;
    return spec;
}

bool handle_loopback_target(const fw::AppHandle& app, const std::string& target, bool from_service) {
    // Each matched route returns true even when it did nothing.
    switch (route_of(target)) {
        case Route::ShowPanel: tray::show_panel(*app); return true;
        case Route::OpenModule: open_module(app, target); return true;
        case Route::DesktopCallback: desktop_callback(app, target, from_service); return true;
        case Route::None: return false;
    }
    // Reached only for a value outside the enum's listed members.
    return false;
}

bool loopback_request_allowed(const std::vector<std::string>& hosts, const std::vector<std::string>& origins,
                              const std::string& service_origin, int port) {
    // One Host naming the endpoint, and at most one Origin, the service's.
    std::string p = std::to_string(port);
    if (hosts.size() != 1 || (hosts[0] != "127.0.0.1:" + p && hosts[0] != "localhost:" + p)) return false;
    return origins.empty() || (origins.size() == 1 && origins[0] == service_origin);
}

bool fetch_metadata_allowed(const FetchMetadata& m, bool from_service) {
    if (from_service) return true;
    // Any one of the three headers brings the full test. For example, Sec-Fetch-Site sent alone
    // fails, because mode and dest are then absent.
    if (!m.site && !m.mode && !m.dest) return true;
    return m.mode == "navigate" && m.dest == "document";
}

fw::MessageSpec endpoint_held_elsewhere_notice(int port) {
    fw::MessageSpec spec;
    spec.title = "Korvo";
    spec.message = "El programa de otro usuario de este equipo ocupa el puerto " + std::to_string(port) +
                   ", por el que Korvo recibe el inicio de sesión del navegador. Mientras lo ocupe, no se puede "
                   "iniciar sesión en el navegador: ese programa recibiría tu sesión.";
    spec.kind = "warning";
    return spec;
}

void run_loopback_endpoint(const fw::AppHandle& app, int port, LoopbackServer::PeerCheck peer_check) {
    // No window goes to this port and no address of it goes to a browser,
    // whichever instance serves it.
    app->set_own_endpoint_port(port);
    LoopbackServer server;
    server.set_peer_check(std::move(peer_check));
    const std::string server_name = "korvo-desktop/" + app->package_version().text();
    std::string origin;
    // origin stays empty when the service URL does not parse. It is both the value
    // loopback_request_allowed compares and the one Access-Control-Allow-Origin sends.
    if (auto u = net::try_parse_url(config::service_base_url(*app))) origin = u->origin();
    // Connection threads may call the handler concurrently, and this lock carries requests out one
    // after another. It lives in this frame, which serve() keeps alive as long as the handler can
    // run.
    std::mutex one_at_a_time;
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(one_at_a_time);
        // Every line of a header, in the order sent; LoopbackServer has already put the raw Host
        // and Origin lines here.
        auto values = [&](const char* name) {
            std::vector<std::string> out;
            auto [from, to] = req.headers.equal_range(name);
            for (auto it = from; it != to; ++it) out.push_back(it->second);
            return out;
        };
        auto header = [&req](const char* name) -> std::optional<std::string> {
            if (!req.has_header(name)) return std::nullopt;
            return req.get_header_value(name);
        };
        FetchMetadata fetch{header("Sec-Fetch-Site"), header("Sec-Fetch-Mode"), header("Sec-Fetch-Dest")};
        auto origins = values("Origin");
        bool allowed = loopback_request_allowed(values("Host"), origins, origin, port);
        // Because loopback_request_allowed admits only the service's Origin, a single Origin here
        // means the service's page.
        bool from_service = allowed && origins.size() == 1;
        // The service page's preflight before its fetch: the CORS answer,
        // the route itself waits for the request that follows.
        bool preflight = from_service && req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method");
        // For a preflight only the route's existence is checked; the target is carried out on the
        // request that follows.
        bool handled = allowed && fetch_metadata_allowed(fetch, from_service) &&
                       (preflight ? route_of(req.target) != Route::None
                                  : handle_loopback_target(app, req.target, from_service));
        // Set on refusals as well as on answers.
        res.set_header("Date", http_date_now());
        res.set_header("Server", server_name);
        // A refused or unrouted request gets a 500 with no body and no CORS header.
        if (!handled) {
            res.status = 500;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (preflight) {
            res.set_header("Access-Control-Allow-Methods", "GET, POST, HEAD, OPTIONS");
            if (auto asked = header("Access-Control-Request-Headers"); asked && header_list(*asked))
                res.set_header("Access-Control-Allow-Headers", *asked);
            res.set_header("Access-Control-Allow-Private-Network", "true");
        }
        // Every handled request, with or without an Origin, gets the same 200 "OK" with the
        // service's origin as Allow-Origin.
        res.status = 200;
        res.set_content("OK", "text/plain; charset=UTF-8");
        res.set_header("Access-Control-Allow-Origin", origin);
        // Handled tells the library that the answer is complete, so it looks for no route after
        // this.
        return httplib::Server::HandlerResponse::Handled;
    });
    if (!server.bind("127.0.0.1", port)) {
        // The start went on beside another user's program on the port (the
        // hand-over refused it): what the service hands to the port after
        // a browser login would reach that program.
        std::weak_ptr<fw::App> weak = app;
        // The callback holds the application weakly, so it does not keep it alive, and an
        // application already gone shows nothing.
        app->endpoint_held_elsewhere([weak, port] {
            auto self = weak.lock();
            if (!self) return;
            try {
                // The dialog is asked from a task, which waits while it runs on the main thread. A
                // spawn failure is swallowed and the notice is not shown.
                self->runtime().spawn([weak, port] {
                    if (auto a = weak.lock()) {
                        auto spec = endpoint_held_elsewhere_notice(port);
                        a->run_on_main([&a, &spec] { return a->backend().message_dialog(spec); });
                    }
                });
            } catch (const std::exception&) {
            }
        });
        return;
    }
    // endpoint_bound comes before serve(), which blocks this thread until the server fails.
    app->endpoint_bound();
    server.serve();
}

}  // namespace korvo::shell

/*
 * Serves a loopback HTTP endpoint through which a browser or a local program drives the running
 * instance: it shows the panel, opens a module window or hands over the login token. Each request
 * is checked first by its Host and Origin headers, then by its Fetch Metadata headers, and only
 * then is its target routed by prefix. Every request takes one mutex, so the application is driven
 * by one request at a time. A rejected or unrouted request gets an empty 500; an accepted one gets
 * a 200 with "OK".
 */
#include "lib/loopback.hpp"

#include <httplib.h>

#include <mutex>

#include "config/service.hpp"
#include "framework/plugins/store.hpp"
#include "lib/loopback_server.hpp"
#include "lib/shell.hpp"
#include "platform/sys/sys.hpp"
#include "sync/store.hpp"
#include "tray/tray.hpp"

namespace korvo::lib {

Route route_of(const std::string& target) {
    // rfind at position 0 tests only the prefix, so "/show-panel?x=1" also routes to ShowPanel.
    auto starts = [&](const char* p) { return target.rfind(p, 0) == 0; };
    if (starts("/show-panel")) return Route::ShowPanel;
    if (starts("/open-module")) return Route::OpenModule;
    if (starts("/desktop-callback")) return Route::DesktopCallback;
    return Route::None;
}

std::optional<std::string> query_value(const std::string& target, const std::string& marker) {
    auto at = target.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + marker.size();
    std::size_t end = target.find(marker, start);
    // For "/open-module?name=correo&x=1" and "name=", this keeps "correo&x=1", and the cut at "&"
    // below leaves "correo".
    std::string v = target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return v.substr(0, v.find('&'));
}

std::string callback_token(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        // For "a%40b+c" the loop yields "a@b c"; any other percent escape passes through
        // unchanged.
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

ModuleWindowRow module_window_row(const std::string& name) {
    if (name == "correo") return {"Correo", 700, 500};
    if (name == "mensajes") return {"Mensajes", 700, 500};
    if (name == "calendario") return {"Calendario", 750, 550};
    return {"Modulo", 700, 500};
}

namespace {

void open_module(const fw::AppHandle& app, const std::string& target) {
    auto name = query_value(target, "name=");
    if (!name) return;
    // "tablero" shows the dashboard instead of opening a module window, so it never reaches the
    // module table.
    if (*name == "tablero") {
        tray::show_dashboard(*app);
        return;
    }
    auto row = module_window_row(*name);
    tray::open_module_window(app, *name, row.title, row.width, row.height);
}

void desktop_callback(const fw::AppHandle& app, const std::string& target) {
    auto value = query_value(target, "token=");
    if (!value) return;
    if (auto store = fw::open_store(*app, "korvo-auth.json")) {
        store->set("token", callback_token(*value));
        try {
            // A failed save is swallowed, and the callback still hides the main window and checks
            // the sync folder.
            store->save();
        } catch (...) {
        }
    }
    if (auto main = app->get_window("main")) main->hide();
    // The folder picker starts only while no sync folder has been chosen.
    if (!sync::sync_folder_chosen(fw::store_text(*app, sync::sync_store_file, "sync_folder")))
        start_sync_folder_picker(app);
}

}  // namespace

bool handle_loopback_target(const fw::AppHandle& app, const std::string& target) {
    switch (route_of(target)) {
        case Route::ShowPanel: tray::show_panel(*app); return true;
        case Route::OpenModule: open_module(app, target); return true;
        case Route::DesktopCallback: desktop_callback(app, target); return true;
        case Route::None: return false;
    }
    return false;
}

bool loopback_request_allowed(const std::vector<std::string>& hosts, const std::vector<std::string>& origins,
                              const std::string& service_origin, int port) {
    // One Host naming the endpoint, and at most one Origin, the service's.
    std::string p = std::to_string(port);
    if (hosts.size() != 1 || (hosts[0] != "127.0.0.1:" + p && hosts[0] != "localhost:" + p)) return false;
    return origins.empty() || (origins.size() == 1 && origins[0] == service_origin);
}

bool fetch_metadata_allowed(const FetchMetadata& m) {
    // On a cross-site request, a missing Sec-Fetch-Mode or Sec-Fetch-Dest fails the check, because
    // an empty optional never equals a string.
    if (!m.site || *m.site == "none" || *m.site == "same-origin" || *m.site == "same-site") return true;
    return m.mode == "navigate" && m.dest == "document";
}

void run_loopback_endpoint(const fw::AppHandle& app, int port) {
    LoopbackServer server;
    // Only SO_REUSEADDR: a second instance must not share the port.
    server.set_socket_options(
        [](socket_t sock) { platform::sys::set_exclusive_listener(static_cast<std::intptr_t>(sock)); });
    server.set_keep_alive_timeout(1);
    const std::string server_name = "korvo-desktop/" + app->package_version().text();
    std::string origin;
    if (auto u = net::try_parse_url(config::service_base_url(*app))) origin = u->origin();
    // Every request takes this lock for its whole handling, so two requests never act on the
    // application together.
    std::mutex one_at_a_time;
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(one_at_a_time);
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
        // The && short-circuits, so a target is carried out only after both checks pass.
        bool handled = loopback_request_allowed(values("Host"), values("Origin"), origin, port) &&
                       fetch_metadata_allowed(fetch) && handle_loopback_target(app, req.target);
        // Date and Server go on every answer, including the rejected ones.
        res.set_header("Date", http_date_now());
        res.set_header("Server", server_name);
        if (!handled) {
            res.status = 500;
            return httplib::Server::HandlerResponse::Handled;
        }
        res.status = 200;
        res.set_content("OK", "text/plain; charset=UTF-8");
        // The allowed origin is only the service's origin; it stays empty when the service URL did
        // not parse.
        res.set_header("Access-Control-Allow-Origin", origin);
        return httplib::Server::HandlerResponse::Handled;
    });
    if (!server.bind("127.0.0.1", port)) return;
    server.serve();
}

}  // namespace korvo::lib

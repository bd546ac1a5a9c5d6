#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "framework/app.hpp"
#include "shell/loopback_server.hpp"

namespace korvo::shell {

enum class Route { ShowPanel, OpenModule, DesktopCallback, None };

// The route of a request target, by its prefix alone.
Route route_of(const std::string& target);

// The value after the first `marker` in the whole target, up to the next
// occurrence of the marker or the end, then up to its first "&". Not decoded.
std::optional<std::string> query_value(const std::string& target, const std::string& marker);

// The token of the browser-login callback: "%40" becomes "@", then "+" a space.
std::string callback_token(const std::string& value);

struct ModuleWindowRow {
    std::string title;
    double width, height;
};
// The endpoint's module table ("Modulo", 700 by 500 for any other name).
ModuleWindowRow module_window_row(const std::string& name);

// Carries out one request target against the running application. Returns
// false when it matches no route (the caller answers an empty 500).
// `from_service`: the request carried the service's Origin, so a token it
// brings is the service's own and is stored at once.
bool handle_loopback_target(const fw::AppHandle& app, const std::string& target, bool from_service = false);

// Whether a request may drive the instance: it has one Host, which names the
// endpoint, and no Origin or one, the service's (an empty one is not).
bool loopback_request_allowed(const std::vector<std::string>& hosts, const std::vector<std::string>& origins,
                              const std::string& service_origin, int port);

// What a browser's Fetch Metadata headers say about a request; none for a
// header that was not sent.
struct FetchMetadata {
    std::optional<std::string> site, mode, dest;
};
// Whether a request that passed loopback_request_allowed may drive the
// instance. One that carries the service's Origin is the service's own page
// (a fetch in the user's browser) and passes whatever its Fetch Metadata
// says. One without an Origin passes only as a top-level navigation
// (Sec-Fetch-Mode "navigate" and Sec-Fetch-Dest "document") or with no Fetch
// Metadata at all (programs, such as a later start); an image, a script, a
// frame or a fetch of any other page is refused, same-site ones included.
bool fetch_metadata_allowed(const FetchMetadata& metadata, bool from_service);

// How long a browser login is under way after the client handed an address
// on the service's origin to the system's browser.
inline constexpr std::chrono::minutes browser_login_window{10};

// The question asked before a token that arrives while no browser login is
// under way is stored ("Aceptar" stores it; "Cancelar" is the default and
// the answer to Escape or closing).
fw::MessageSpec browser_login_question();

// What the user is told, once, when a browser login is refused because
// another user's program holds the endpoint's port.
fw::MessageSpec endpoint_held_elsewhere_notice(int port);

// The endpoint thread's body: serves 127.0.0.1:{port} until the server fails,
// to programs of this user only (`peer_check` tells whose program holds a
// connection's far end). Returns at once when the port cannot be bound; the
// application then starts no browser login (App::endpoint_held_elsewhere).
void run_loopback_endpoint(const fw::AppHandle& app, int port = 29513,
                           LoopbackServer::PeerCheck peer_check = base::sys::connection_peer_user);

}  // namespace korvo::shell

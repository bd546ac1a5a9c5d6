#pragma once
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace korvo::lib {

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
bool handle_loopback_target(const fw::AppHandle& app, const std::string& target);

// Whether a request may drive the instance: it has one Host, which names the
// endpoint, and no Origin or one, the service's (an empty one is not).
bool loopback_request_allowed(const std::vector<std::string>& hosts, const std::vector<std::string>& origins,
                              const std::string& service_origin, int port);

// What a browser's Fetch Metadata headers say about a request; none for a
// header that was not sent.
struct FetchMetadata {
    std::optional<std::string> site, mode, dest;
};
// Whether a browser request may drive the instance: a request from another
// site (or of unknown provenance) passes only as a top-level navigation, so no
// website can drive the endpoint with an image, a script or a fetch. Requests
// without the headers (programs, older browsers) pass.
bool fetch_metadata_allowed(const FetchMetadata& metadata);

// The endpoint thread's body: serves 127.0.0.1:{port} until the server fails.
// Returns at once when the port cannot be bound.
void run_loopback_endpoint(const fw::AppHandle& app, int port = 29513);

}  // namespace korvo::lib

#pragma once
#include <cstdint>
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The http plug-in ("http"): the pages' own HTTP requests on the project's
// HTTP client. An address is requested only when the "http" scope of the
// access-control tables allows it ({"url": pattern} entries; a deny entry
// wins), and so is every address a redirect leads to: with no scope, every
// request is refused. Bodies stream through resources in chunks. Commands and
// arguments are listed in docs/page-api.md.
class HttpPlugin : public AppBoundPlugin {
public:
    std::string name() const override { return "http"; }
    bool invoke(const std::string& command, InvokeCall& call) override;

    // Bytes of a reply body held for a page at most before the transfer waits.
    static constexpr std::size_t body_buffer = 4u << 20;
    // The longest `connectTimeout` a page may give, in milliseconds (about
    // 24 days, as for a script's timers).
    static constexpr std::int64_t max_connect_timeout_ms = 2147483647;

};

// Whether the "http" scope allows `url`.
bool http_scope_allows(const App& app, const std::string& url);

}  // namespace korvo::fw

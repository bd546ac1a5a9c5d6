#pragma once
#include <string>

#include "config/app_context.hpp"
#include "framework/app.hpp"

namespace korvo::config {

// The service base address of the running application (scheme and host, no
// trailing slash). The shell manages the BuiltInSettings as state.
inline std::string service_base_url(const fw::App& app) {
    auto s = app.try_state<BuiltInSettings>();
    return s ? s->service_base_url : built_in_settings().service_base_url;
}

// The host name at the end of the update-failure message: the base address
// without its scheme and "://".
inline std::string service_host(const std::string& base_url) {
    auto p = base_url.find("://");
    return p == std::string::npos ? base_url : base_url.substr(p + 3);
}

}  // namespace korvo::config

#pragma once
#include <string>

#include "framework/context.hpp"

namespace korvo::config {

// The settings of the build that every address and the update trust come from.
struct BuiltInSettings {
    std::string service_base_url;  // scheme and host, no trailing slash
    std::string updater_pubkey;    // base64 of a minisign public-key file
};

// The settings this program was built with.
BuiltInSettings built_in_settings();

inline constexpr const char* product_name = "Korvo";
inline constexpr const char* product_version = "1.0.0";
inline constexpr const char* identifier = "com.tavemi.korvo";

// The whole built-in configuration. Throws std::runtime_error ("the built-in
// configuration is invalid: ...") when a built-in address does not parse.
fw::AppContext build_app_context(const BuiltInSettings& settings);

}  // namespace korvo::config

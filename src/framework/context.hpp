#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/acl.hpp"
#include "net/json.hpp"
#include "net/url.hpp"

namespace korvo::fw {

// A semantic version: major.minor.patch[-pre][+build].
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata
    std::string text() const;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Throws std::invalid_argument on a text that is not a semantic version.
SemVer parse_semver(std::string_view text);
// Precedence order (build metadata ignored): <0, 0, >0.
int compare_semver(const SemVer& a, const SemVer& b);

// RGBA pixels, rows from the top.
struct Image {
    const std::uint8_t* rgba = nullptr;  // constant data, not owned
    std::size_t size = 0;
    std::uint32_t width = 0, height = 0;
};

// Where a window's page comes from.
struct PageAddress {
    bool external = false;
    std::string url;  // external address, or a path among the application's own pages
};

// The definition of a window the framework creates when it starts, with the
// framework's values for every field a definition leaves out. It holds what
// the framework reads of a window's definition.
struct WindowDefinition {
    std::string label = "main";
    bool create = true;
    PageAddress url{false, "index.html"};
    // Carried for the built-in window, which turns it off; nothing reads it,
    // as no backend has a file-drop handling of its own to turn off.
    bool drag_drop_enabled = true;
    bool center = false;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool resizable = true;
    std::string title = "Korvo";
    bool visible = true, decorations = true, skip_taskbar = false;
    std::optional<bool> devtools;
};

struct SecurityConfig {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> development_content_security_policy;
    bool freeze_prototype = false;
    bool policy_modification = false;
    std::vector<std::string> asset_protocol_scope;
    bool asset_protocol_enabled = false;
    std::string pattern = "brownfield";
    std::vector<std::string> capabilities;
};

struct AppSettings {
    std::vector<WindowDefinition> windows;
    SecurityConfig security;
    bool private_api = false;
    bool global_script_object = false;
    bool linux_app_id = false;
};

struct BuildSettings {
    std::optional<net::Url> frontend_location;
    std::vector<std::string> watch_folders;
    bool remove_unlisted_commands = false;
};

struct BundleSettings {
    bool active = false;
    std::vector<std::string> icons;
    bool updater_artifacts = false;
};

struct AppConfiguration {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::optional<std::string> program_file_name;
    std::optional<std::string> schema_reference;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    std::map<std::string, json> plugins;  // plug-in name -> settings
};

struct PackageDetails {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// Everything the framework needs to know before it starts.
struct AppContext {
    AppConfiguration configuration;
    PackageDetails package;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<Image> window_icon;
    std::optional<Image> tray_icon_image;
    std::shared_ptr<const AccessAuthority> access_authority;
    std::vector<std::string_view> page_api_scripts;

    // The service's pages count as the application's own when their address lies
    // under the front-end location.
    bool is_local_page(const net::Url& page) const;
};

}  // namespace korvo::fw

/*
 * Builds the framework's application context from the build settings: a hidden main window on the
 * service's login page, security settings with the "default" capability, the frontend location,
 * bundle icons, the shell and updater plug-in settings, package data, the window icon, the call
 * gate's authority and the page scripts. Every parse of a built-in value goes through must, so a
 * bad constant surfaces from build_app_context as one std::runtime_error.
 */
#include "config/app_context.hpp"

#include <stdexcept>

#include "config/acl_catalogue.hpp"
#include "config/acl_tables.hpp"
#include "config/page_scripts.hpp"
#include "config/window_icon.hpp"

#ifndef KORVO_SERVICE_BASE_URL
// Builds may define both macros; this default is the loopback address the loopback fuzz harness
// checks against.
#define KORVO_SERVICE_BASE_URL "http://127.0.0.1:29600"
#endif
#ifndef KORVO_UPDATER_PUBKEY
#define KORVO_UPDATER_PUBKEY ""
#endif

namespace korvo::config {

namespace {

// Every parse of the built-in values must succeed.
template <class F>
auto must(F f) -> decltype(f()) {
    // Only std::exception is caught; its text is kept under the prefix, but its type becomes
    // std::runtime_error.
    try {
        return f();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the built-in configuration is invalid: ") + e.what());
    }
}

fw::WindowDefinition main_window(const std::string& base) {
    fw::WindowDefinition w;
    w.label = "main";
    auto login = must([&] { return net::parse_url(base + "/login"); });
    w.url = {true, login.text};
    w.title = "Korvo by Tavemi";
    w.drag_drop_enabled = false;
    w.center = true;
    w.width = 900;
    w.height = 650;
    w.min_width = 900;
    w.min_height = 650;
    w.visible = false;
    w.skip_taskbar = true;
    return w;
}

}  // namespace

BuiltInSettings built_in_settings() { return {KORVO_SERVICE_BASE_URL, KORVO_UPDATER_PUBKEY}; }

fw::AppContext build_app_context(const BuiltInSettings& s) {
    fw::AppContext ctx;
    auto& c = ctx.configuration;
    c.product_name = product_name;
    c.version = product_version;
    c.identifier = identifier;

    c.app.windows = {main_window(s.service_base_url)};
    auto& sec = c.app.security;
    sec.content_security_policy = "default-src * 'unsafe-inline' 'unsafe-eval' data: blob:";
    sec.capabilities = {"default"};
    c.app.global_script_object = true;

    // The frontend is the service root with its trailing slash, while the window opens at the
    // login page.
    c.build.frontend_location = must([&] { return net::parse_url(s.service_base_url + "/"); });

    c.bundle.active = true;
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

    c.plugins["shell"] = {{"open", true}};
    c.plugins["updater"] = {{"active", true},
                            {"endpoints", json::array({s.service_base_url + "/app/updater/korvo_desktop"})},
                            {"pubkey", s.updater_pubkey}};

    ctx.package.name = product_name;
    ctx.package.version = must([] { return fw::parse_semver(product_version); });
    ctx.package.authors = "Tavemi";
    ctx.package.description = "Korvo by Tavemi \u2014 Desktop Client";
    ctx.package.package_name = "korvo-desktop";

    // 32 by 32 pixels of four bytes each fill the 4096-byte table exactly.
    ctx.window_icon = fw::Image{window_icon_rgba, sizeof window_icon_rgba, 32, 32};
    // The permission catalogue, the capability "default" resolved against it, and
    // the authority the call gate asks.
    auto catalogue = build_permission_catalogue();
    auto tables = must([&] { return resolve_capability(catalogue, default_capability(s.service_base_url)); });
    // The tables are resolved while the catalogue is still intact; only then are both moved into
    // the authority.
    ctx.access_authority = std::make_shared<fw::AccessAuthority>(std::move(catalogue), std::move(tables));
    ctx.page_api_scripts = page_scripts();
    return ctx;
}

}  // namespace korvo::config

/*
 * Builds an Updater from the "updater" plug-in settings, refusing with an UpdaterError at the
 * first setting it cannot use. It then adds the app's version, the platform's update targets, a
 * user agent and this plug-in's speed floor.
 */
#include "framework/plugins/updater.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

Updater UpdaterPlugin::updater() const {
    if (!app()) throw UpdaterError("the updater plug-in is not initialised");
    const auto& plugins = app()->context().configuration.plugins;
    auto it = plugins.find("updater");
    if (it == plugins.end() || !it->second.is_object()) throw UpdaterError("the updater is not configured");
    const json& cfg = it->second;
    // A missing "active" counts as active; only a present value that reads as false disables the
    // updater.
    if (cfg.contains("active") && !cfg.value("active", false)) throw UpdaterError("the updater is not active");
    UpdaterSettings s;
    if (!cfg.contains("endpoints") || !cfg["endpoints"].is_array() || cfg["endpoints"].empty())
        throw UpdaterError("the updater has no endpoint");
    for (const auto& e : cfg["endpoints"]) {
        // Each entry must be a string that http_address accepts, and a single bad entry rejects
        // the whole configuration.
        if (!e.is_string() || !http_address(e.get<std::string>()))
            throw UpdaterError("an updater endpoint is not an absolute http(s) address");
        s.endpoints.push_back(e.get<std::string>());
    }
    if (!cfg.contains("pubkey") || !cfg["pubkey"].is_string() || cfg["pubkey"].get<std::string>().empty())
        throw UpdaterError("the updater has no public key");
    s.pubkey = parse_update_public_key(cfg["pubkey"].get<std::string>());
    s.current_version = app()->package_version();
    s.targets = app()->platform().update_targets();
    s.user_agent = "korvo-desktop-updater/" + s.current_version.text();
    // The floor given to the plug-in's constructor replaces the defaults in UpdaterSettings.
    s.low_speed_bytes = floor_.bytes_per_second;
    s.low_speed_time = floor_.over;
    return Updater(*app(), std::move(s));
}

}  // namespace korvo::fw

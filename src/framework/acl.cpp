/*
 * Answers access-control questions from the tables the authority was built with: whether a page in
 * a given window may call a plug-in command, and which scope values apply to a namespace or to a
 * grant. check_plugin_command puts the window label and page into a call site and asks admitting
 * twice, the deny table before the allow table, so one matching deny grant refuses a call even
 * when an allow grant also matches. The scope lookups hand out pointers into the authority's own
 * tables.
 */
#include "framework/acl.hpp"

namespace korvo::fw {

ScopeValue path_scope(const std::string& pattern) {
    ScopeValue map = ScopeValue::object();
    // The object was just created empty, so replace_insert only inserts here and nothing is
    // replaced.
    replace_insert(map.get_ref<json::object_t&>(), std::string("path"), ScopeValue(pattern));
    return map;
}

std::optional<std::pair<std::string, std::string>> split_reference(const std::string& reference) {
    // The last colon is used, so "core:path:default" gives ("core:path", "default"); a trailing
    // colon, as in "core:", gives an empty identifier.
    auto colon = reference.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(reference.substr(0, colon), reference.substr(colon + 1));
}

bool CallOrigin::admits(const net::Url& page, bool local_page) const {
    // A remote origin never admits a local page, even when the page's address would match its
    // pattern.
    if (!remote) return local_page;
    return !local_page && remote->matches(page);
}

AccessAuthority::AccessAuthority(PermissionCatalogue catalogue, AccessTables tables)
    : catalogue_(std::move(catalogue)), tables_(std::move(tables)) {}

std::vector<const CommandGrant*> AccessAuthority::admitting(const CommandTable& table, const std::string& key,
                                                            const CallSite& site) {
    std::vector<const CommandGrant*> out;
    auto it = table.find(key);
    // An unknown key or an unparsed page address gives no grants: from the deny table that means
    // no refusal, from the allow table a refusal.
    if (it == table.end() || !site.page) return out;
    auto any_match = [](const std::vector<LabelPattern>& patterns, const std::string& label) {
        for (const auto& p : patterns)
            if (p.matches(label)) return true;
        return false;
    };
    for (const auto& grant : it->second) {
        // A grant must pass its origin first, then match either its window list or its web-view
        // list; one matching pattern in either list is enough.
        if (!grant.origin.admits(*site.page, site.local_page)) continue;
        if (any_match(grant.windows, site.window_label) || any_match(grant.webviews, site.webview_label))
            out.push_back(&grant);
    }
    return out;
}

std::optional<std::string> AccessAuthority::check_plugin_command(const std::string& key, const std::string& window_label,
                                                                 const net::Url& page, bool local_page) const {
    CallSite site{window_label, window_label, &page, local_page};
    if (!admitting(tables_.denied, key, site).empty()) return refusal(key);
    // A key listed in neither table ends here and is refused.
    if (admitting(tables_.allowed, key, site).empty()) return refusal(key);
    return std::nullopt;
}

const ScopeLists* AccessAuthority::global_scope(const std::string& namespace_name) const {
    auto it = tables_.global_scopes.find(namespace_name);
    // Null when the namespace has no scope; callers must check before reading.
    return it == tables_.global_scopes.end() ? nullptr : &it->second;
}

const ScopeLists* AccessAuthority::command_scope(std::uint64_t key) const {
    auto it = tables_.command_scopes.find(key);
    return it == tables_.command_scopes.end() ? nullptr : &it->second;
}

}  // namespace korvo::fw

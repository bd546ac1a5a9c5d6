#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/acl_patterns.hpp"
#include "net/json.hpp"
#include "net/url.hpp"

namespace korvo::fw {

// Inserts `value` under `key`, replacing what was there; gives back the
// replaced value, if any. Every map below is ordered by the bytes of its keys
// (a prefix sorts first), which is std::string's own order.
template <class Map, class Key, class Value>
std::optional<typename Map::mapped_type> replace_insert(Map& map, Key&& key, Value&& value) {
    auto [it, inserted] = map.try_emplace(std::forward<Key>(key), std::forward<Value>(value));
    if (inserted) return std::nullopt;
    auto earlier = std::move(it->second);
    it->second = std::forward<Value>(value);
    return earlier;
}

// A value carried by a scope list: null, boolean, number, text, list or map,
// as in JSON (maps keep their keys in byte order).
using ScopeValue = json;

// A one-key map {"path": pattern}, the form of every file-system scope entry.
ScopeValue path_scope(const std::string& pattern);

// One permission of a namespace: the commands it allows or denies and the
// scope values it carries.
struct PermissionEntry {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<ScopeValue>> scope_allow;
    std::optional<std::vector<ScopeValue>> scope_deny;
    std::optional<std::vector<std::uint8_t>> platforms;
    std::optional<std::uint64_t> version;
    friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

// A named set of permissions, and the form of every default set. A member is
// the bare identifier of a permission or set of the same namespace, or (in the
// core set) "{namespace}:{identifier}".
struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
    friend bool operator==(const PermissionGroup&, const PermissionGroup&) = default;
};

// What one command namespace offers.
struct NamespaceCatalogue {
    std::optional<PermissionGroup> default_set;
    std::map<std::string, PermissionEntry> permissions;
    std::map<std::string, PermissionGroup> permission_sets;
    std::optional<json> schema;
    friend bool operator==(const NamespaceCatalogue&, const NamespaceCatalogue&) = default;
};

// Namespace key ("core", "core:window", "fs", ...) -> its catalogue.
using PermissionCatalogue = std::map<std::string, NamespaceCatalogue>;

// Splits a qualified reference at its last colon: "core:path:default" names
// the set "default" of "core:path". None for a bare identifier.
std::optional<std::pair<std::string, std::string>> split_reference(const std::string& reference);

// The pages a grant admits: the application's own (local) pages, or remote
// pages whose address matches a pattern.
struct CallOrigin {
    std::optional<UrlPattern> remote;  // none: local pages

    static CallOrigin local() { return {}; }
    static CallOrigin remote_pattern(std::string pattern) { return {UrlPattern(std::move(pattern))}; }
    bool is_local() const { return !remote; }
    bool admits(const net::Url& page, bool local_page) const;
};

// One grant of one command: from which pages, in which windows or web views.
struct CommandGrant {
    CallOrigin origin;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<std::uint64_t> scope_key;
};

// The allow and deny values of a namespace's or a command's scope.
struct ScopeLists {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

// Command key ("plugin:{namespace}|{command}") -> its grants.
using CommandTable = std::map<std::string, std::vector<CommandGrant>>;

// The resolved access-control tables.
struct AccessTables {
    CommandTable allowed;
    CommandTable denied;                                // consulted first
    std::map<std::uint64_t, ScopeLists> command_scopes;  // by a grant's scope key
    std::map<std::string, ScopeLists> global_scopes;     // by namespace name
    bool app_commands = false;  // whether the program's own commands are looked up for local pages too
};

// Where a call comes from.
struct CallSite {
    std::string window_label;
    std::string webview_label;
    const net::Url* page = nullptr;  // none: the page address did not parse
    bool local_page = false;
};

// Decides which framework and plug-in commands a page may call, from the
// permission catalogue and the resolved tables. Read only after it is built,
// so it needs no lock. The default authority admits nothing.
class AccessAuthority {
public:
    AccessAuthority() = default;
    AccessAuthority(PermissionCatalogue catalogue, AccessTables tables);
    virtual ~AccessAuthority() = default;

    // None when the call is admitted, else the refusal text
    // "Command {key} not allowed by ACL". The denied table is consulted first,
    // then the allowed table; a grant admits a call when its origin admits the
    // page and one of its window patterns matches the window's label (or one
    // of its web-view patterns the web view's; a window has one web view
    // labelled like itself).
    virtual std::optional<std::string> check_plugin_command(const std::string& key, const std::string& window_label,
                                                            const net::Url& page, bool local_page) const;

    // Whether the program's own commands are looked up in the tables for local
    // pages too. False: local pages call them freely, other pages are refused.
    virtual bool app_commands_looked_up() const { return tables_.app_commands; }

    // The grants of `key` in `table` that admit a call from `site`.
    static std::vector<const CommandGrant*> admitting(const CommandTable& table, const std::string& key,
                                                      const CallSite& site);

    const PermissionCatalogue& catalogue() const { return catalogue_; }
    const AccessTables& tables() const { return tables_; }
    // The scope of a whole namespace ("fs"), or of a grant's scope key.
    const ScopeLists* global_scope(const std::string& namespace_name) const;
    const ScopeLists* command_scope(std::uint64_t key) const;

    static std::string refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

private:
    PermissionCatalogue catalogue_;
    AccessTables tables_;
};

}  // namespace korvo::fw

/*
 * Turns a capability into access tables by walking its permission references through the
 * catalogue. resolve_capability runs a one-shot Resolver, which expands default sets and named
 * sets recursively until it reaches entries. For each allowed or denied command, an entry adds one
 * grant per origin under "plugin:<namespace>|<command>". The entry's scopes go to a fresh numeric
 * key tied to those grants, or, when the entry has no commands, to its namespace.
 * default_capability supplies the application's own capability.
 */
#include "config/acl_tables.hpp"

#include <set>
#include <stdexcept>

namespace korvo::config {

std::string namespace_name(const std::string& namespace_key) {
    // A prefix test only: "core:window" gives "window", while "fs" stays "fs".
    return namespace_key.rfind("core:", 0) == 0 ? namespace_key.substr(5) : namespace_key;
}

std::string command_key(const std::string& namespace_key, const std::string& command) {
    // "core:window" with "close" gives "plugin:window|close".
    return "plugin:" + namespace_name(namespace_key) + "|" + command;
}

Capability default_capability(const std::string& base_url) {
    Capability c;
    c.identifier = "default";
    c.windows = {"main", "korvo_calendario", "korvo_correo", "korvo_mensajes", "korvo_tablero"};
    c.local = true;
    // With local also set, every command reached gets two grants: one local and one for this
    // pattern.
    c.remote = {base_url + "/*"};
    c.permissions = {
        "core:default",
        "core:event:default",
        "core:event:allow-listen",
        "core:event:allow-emit",
        "core:window:allow-close",
        "core:window:allow-hide",
        "core:window:allow-set-focus",
        "core:window:allow-show",
        "core:window:allow-unminimize",
        "autostart:default",
        "dialog:default",
        "dialog:allow-open",
        "dialog:allow-save",
        "http:default",
        "notification:default",
        "os:allow-hostname",
        "shell:default",
        "store:allow-delete",
        "store:allow-get",
        "store:allow-load",
        "store:allow-save",
        "store:allow-set",
        "fs:allow-create",
        "fs:allow-read-dir",
        "fs:allow-read-file",
        "fs:allow-stat",
        "fs:allow-write-file",
        // The folders the pages' file-system commands may reach.
        "fs:scope-home-recursive",
        "fs:scope-desktop-recursive",
        "fs:scope-download-recursive",
        "fs:scope-document-recursive",
    };
    // Inside those folders, what holds the user's keys or starts programs
    // (the session's start files, login and service entries, launchers), and
    // the application's own data folder, whose stores only the store
    // commands reach. Each folder is denied itself and with all below it.
    auto& deny = c.scope_deny["fs"];
    auto add = [&](const char* path, bool folder) {
        deny.push_back(fw::path_scope(path));
        if (folder) deny.push_back(fw::path_scope(std::string(path) + "/**"));
    };
    for (const char* folder : {"$HOME/.ssh", "$HOME/.gnupg", "$HOME/.config/autostart", "$HOME/.config/systemd",
                               "$HOME/.local/share/applications", "$CONFIG/autostart", "$CONFIG/systemd",
                               "$DATA/applications", "$STARTUP", "$APPDATA"})
        add(folder, true);
    for (const char* file : {"$HOME/.bashrc", "$HOME/.bash_profile", "$HOME/.bash_login", "$HOME/.profile",
                             "$HOME/.zshrc", "$HOME/.zprofile"})
        add(file, false);
    return c;
}

namespace {

class Resolver {
public:
    Resolver(const fw::PermissionCatalogue& catalogue, const Capability& capability)
        : catalogue_(catalogue), capability_(capability) {}

    // Call once, because tables_ is moved out at the end. Each top-level reference starts with an
    // empty chain.
    fw::AccessTables run() {
        for (const auto& ref : capability_.permissions) {
            auto parts = fw::split_reference(ref);
            if (!parts) throw std::invalid_argument("the permission `" + ref + "` names no namespace");
            std::set<std::string> path;
            reach(parts->first, parts->second, path);
        }
        for (const auto& [ns, values] : capability_.scope_deny) {
            auto& deny = tables_.global_scopes[ns].deny;
            deny.insert(deny.end(), values.begin(), values.end());
        }
        return std::move(tables_);
    }

private:
    const fw::NamespaceCatalogue& namespace_of(const std::string& key) const {
        auto it = catalogue_.find(key);
        if (it == catalogue_.end()) throw std::invalid_argument("the permission namespace `" + key + "` is not known");
        return it->second;
    }

    // Follows one reference; `path` guards against sets that name themselves.
    void reach(const std::string& ns_key, const std::string& id, std::set<std::string>& path) {
        std::string full = ns_key + ":" + id;
        // path holds only the current chain and is erased on return. A set reached through two
        // parents is therefore followed, and granted, twice; only a real loop throws.
        if (!path.insert(full).second) throw std::invalid_argument("the permission set `" + full + "` names itself");
        const auto& ns = namespace_of(ns_key);
        const fw::PermissionGroup* group = nullptr;
        if (id == "default") {
            if (!ns.default_set) throw std::invalid_argument("the namespace `" + ns_key + "` has no default set");
            group = &*ns.default_set;
        } else if (auto e = ns.permissions.find(id); e != ns.permissions.end()) {
            grant(ns_key, e->second);
        } else if (auto s = ns.permission_sets.find(id); s != ns.permission_sets.end()) {
            group = &s->second;
        } else {
            throw std::invalid_argument("the permission `" + full + "` is not known");
        }
        if (group) {
            for (const auto& member : group->members) {
                auto qualified = fw::split_reference(member);
                // "core:path:default" is followed into core:path, while a bare "read-all" stays in
                // the current namespace.
                if (qualified)
                    reach(qualified->first, qualified->second, path);
                else
                    reach(ns_key, member, path);
            }
        }
        path.erase(full);
    }

    std::vector<fw::CommandGrant> grants(std::optional<std::uint64_t> scope_key) const {
        auto labels = [](const std::vector<std::string>& texts) {
            std::vector<fw::LabelPattern> out;
            for (const auto& t : texts) out.emplace_back(t);
            return out;
        };
        std::vector<fw::CommandGrant> out;
        // Local grant first, then one per remote pattern; all of them carry the capability's
        // window and webview labels and the same scope key.
        if (capability_.local)
            out.push_back({fw::CallOrigin::local(), labels(capability_.windows), labels(capability_.webviews), scope_key});
        for (const auto& pattern : capability_.remote)
            out.push_back({fw::CallOrigin::remote_pattern(pattern), labels(capability_.windows),
                           labels(capability_.webviews), scope_key});
        return out;
    }

    void grant(const std::string& ns_key, const fw::PermissionEntry& e) {
        bool has_commands = !e.allowed_commands.empty() || !e.denied_commands.empty();
        bool has_scope = e.scope_allow || e.scope_deny;
        std::string ns_name = namespace_name(ns_key);
        std::optional<std::uint64_t> scope_key;
        if (has_scope) {
            fw::ScopeLists* target;
            // An entry that has both commands and scopes gets a fresh key, counting from 1, so its
            // scopes bind only its own grants. A scope-only entry such as fs:scope-home-recursive
            // joins the namespace lists instead, and fs:scope changes nothing.
            if (has_commands) {
                scope_key = next_scope_key_++;
                target = &tables_.command_scopes[*scope_key];
            } else {
                target = &tables_.global_scopes[ns_name];
            }
            if (e.scope_allow) target->allow.insert(target->allow.end(), e.scope_allow->begin(), e.scope_allow->end());
            if (e.scope_deny) target->deny.insert(target->deny.end(), e.scope_deny->begin(), e.scope_deny->end());
        }
        for (const auto& c : e.allowed_commands) append(tables_.allowed[command_key(ns_key, c)], scope_key);
        for (const auto& c : e.denied_commands) append(tables_.denied[command_key(ns_key, c)], scope_key);
    }

    void append(std::vector<fw::CommandGrant>& list, std::optional<std::uint64_t> scope_key) const {
        for (auto& g : grants(scope_key)) list.push_back(std::move(g));
    }

    const fw::PermissionCatalogue& catalogue_;
    const Capability& capability_;
    fw::AccessTables tables_;
    std::uint64_t next_scope_key_ = 1;
};

}  // namespace

fw::AccessTables resolve_capability(const fw::PermissionCatalogue& catalogue, const Capability& capability) {
    return Resolver(catalogue, capability).run();
}

}  // namespace korvo::config

// The permission catalogue: its namespaces, the naming rule and the entries
// that break it, the file-system sets, and what the default sets resolve to.
#include <gtest/gtest.h>

#include <set>

#include "config/acl_catalogue.hpp"

namespace korvo::config {
namespace {

using fw::PermissionCatalogue;

// Built once on first use and shared by every test here, so each test reads the same catalogue
// without rebuilding it.
const PermissionCatalogue& catalogue() {
    static const PermissionCatalogue c = build_permission_catalogue();
    return c;
}

// Flattens a scope allow list into its path strings, in order, and checks that each value is an
// object with the single string key "path". An absent list gives an empty result, which matches
// rows that list no scope.
std::vector<std::string> paths(const std::optional<std::vector<fw::ScopeValue>>& scope) {
    std::vector<std::string> out;
    if (!scope) return out;
    for (const auto& v : *scope) {
        EXPECT_TRUE(v.is_object() && v.size() == 1 && v.contains("path") && v["path"].is_string()) << v.dump();
        out.push_back(v.value("path", ""));
    }
    return out;
}

// Walks the catalogue in its own iteration order beside this table, so the namespace keys and
// their byte order are both checked: "core" sorts before "core:app" because it is that key's
// prefix.
TEST(PermissionCatalogue, NamespacesInByteOrderWithTheirCounts) {
    struct Row {
        const char* key;
        std::size_t permissions, sets, default_members;
    };
    const std::vector<Row> rows = {
        {"autostart", 6, 0, 3},      {"core", 0, 0, 9},          {"core:app", 30, 0, 8},   {"core:event", 8, 0, 4},
        {"core:image", 10, 0, 5},    {"core:menu", 44, 0, 22},   {"core:path", 16, 0, 8},  {"core:resources", 2, 0, 1},
        {"core:tray", 24, 0, 12},    {"core:webview", 36, 0, 4}, {"core:window", 156, 0, 28}, {"dialog", 10, 0, 3},
        {"fs", 140, 151, 3},         {"http", 10, 0, 5},         {"notification", 32, 0, 16}, {"os", 16, 0, 7},
        {"shell", 10, 0, 1},         {"store", 28, 0, 14},       {"updater", 8, 0, 4},
    };
    // Asserted first so that the paired walk below never steps past the end.
    ASSERT_EQ(catalogue().size(), rows.size());
    auto it = catalogue().begin();
    std::size_t permissions = 0, sets = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const auto& [key, ns] = *it++;
        EXPECT_EQ(key, row.key);
        EXPECT_EQ(ns.permissions.size(), row.permissions);
        EXPECT_EQ(ns.permission_sets.size(), row.sets);
        // Every namespace has a default set, "core" included, which has no entries of its own and
        // whose nine members are references.
        ASSERT_TRUE(ns.default_set);
        EXPECT_EQ(ns.default_set->identifier, "default");
        EXPECT_EQ(ns.default_set->description, "");
        EXPECT_EQ(ns.default_set->members.size(), row.default_members);
        EXPECT_FALSE(ns.schema);
        // The default lives only in default_set: neither map holds a "default" key.
        EXPECT_FALSE(ns.permission_sets.count("default"));
        EXPECT_FALSE(ns.permissions.count("default"));
        permissions += ns.permissions.size();
        sets += ns.permission_sets.size();
    }
    // The rows add up: 6+30+8+10+44+16+2+24+36+156+10+140+10+32+16+10+28+8 = 586 entries. All 151
    // sets belong to "fs".
    EXPECT_EQ(permissions, 586u);
    EXPECT_EQ(sets, 151u);
}

// Every entry either follows the allow/deny rule or is one of the listed
// exceptions of "dialog" and "fs"; every entry keeps its own identifier and
// carries nothing optional but, in "fs", a scope allow list.
TEST(PermissionCatalogue, EntriesFollowTheRuleOutsideTheExceptions) {
    // by_rule counts entries built by the naming rule, exceptions collects the rest as
    // "namespace:identifier", and scoped counts entries with a scope allow list.
    std::size_t by_rule = 0, scoped = 0;
    std::set<std::string> exceptions;
    for (const auto& [key, ns] : catalogue()) {
        for (const auto& [id, e] : ns.permissions) {
            SCOPED_TRACE(key + " " + id);
            EXPECT_EQ(e.identifier, id);
            // Only the command lists and the scope allow list may be present. Description, scope
            // deny, platforms and version stay unset.
            EXPECT_FALSE(e.description || e.scope_deny || e.platforms || e.version);
            // No entry both allows and denies commands.
            EXPECT_TRUE(e.allowed_commands.empty() || e.denied_commands.empty());
            // Identifiers hold only lowercase letters and hyphens, so a command name such as
            // read_dir never appears as an identifier verbatim.
            EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
            if (e.scope_allow) {
                EXPECT_EQ(key, "fs");
                ++scoped;
            }
            // The allow rule is exactly one allowed command and an identifier equal to allow_id of
            // it, as with "toolkit_version" and "allow-toolkit-version" among the named entries.
            // The deny rule mirrors it with deny_id.
            bool allow_rule = e.allowed_commands.size() == 1 && e.denied_commands.empty() && !e.scope_allow &&
                              id == allow_id(e.allowed_commands[0]);
            bool deny_rule = e.denied_commands.size() == 1 && e.allowed_commands.empty() && !e.scope_allow &&
                             id == deny_id(e.denied_commands[0]);
            if (allow_rule || deny_rule) {
                ++by_rule;
            } else {
                // An entry off the rule must come from these two namespaces. Examples are
                // "dialog:allow-ask", which allows "message", and fs entries with several commands
                // or a scope.
                EXPECT_TRUE(key == "dialog" || key == "fs");
                exceptions.insert(key + ":" + id);
            }
        }
    }
    // 494 entries by rule plus 92 exceptions give the 586 counted above. Scoped entries cannot
    // match either rule, so all 75 are among the fs exceptions.
    EXPECT_EQ(by_rule, 494u);
    EXPECT_EQ(exceptions.size(), 92u);
    EXPECT_EQ(scoped, 75u);
    // In every namespace without exceptions the allow entries come first.
    for (const auto& [key, ns] : catalogue()) {
        if (key == "dialog" || key == "fs" || ns.permissions.empty()) continue;
        bool deny_seen = false;
        for (const auto& [id, e] : ns.permissions) {
            // rfind at position 0 tests only for the "deny-" prefix. Once one is seen, any later
            // identifier without it fails.
            if (id.rfind("deny-", 0) == 0) deny_seen = true;
            else EXPECT_FALSE(deny_seen) << key << " " << id;
        }
    }
}

// Looks up named entries by exact identifier and compares their commands and scope paths in order,
// then checks names that must not exist.
TEST(PermissionCatalogue, NamedEntries) {
    struct Row {
        const char* ns;
        const char* id;
        std::vector<std::string> allowed, denied, scope;
    };
    // In dialog, ask and confirm both map to the one command "message". In fs, allow-write-file
    // also brings open and write, while deny-write-file denies only write_file. Grouped entries
    // such as read-app-specific-dirs-recursive list another entry, scope-app-recursive, among
    // their commands.
    const std::vector<Row> rows = {
        {"core:app", "allow-toolkit-version", {"toolkit_version"}, {}, {}},
        {"core:app", "deny-version", {}, {"version"}, {}},
        {"core:menu", "allow-set-as-help-menu-for-nsapp", {"set_as_help_menu_for_nsapp"}, {}, {}},
        {"core:tray", "allow-set-icon-with-as-template", {"set_icon_with_as_template"}, {}, {}},
        {"core:tray", "allow-set-icon", {"set_icon"}, {}, {}},
        {"core:resources", "allow-close", {"close"}, {}, {}},
        {"core:resources", "deny-close", {}, {"close"}, {}},
        {"core:event", "deny-listen", {}, {"listen"}, {}},
        {"core:webview", "allow-create-webview-window", {"create_webview_window"}, {}, {}},
        {"core:window", "allow-set-focusable", {"set_focusable"}, {}, {}},
        {"dialog", "allow-ask", {"message"}, {}, {}},
        {"dialog", "allow-confirm", {"message"}, {}, {}},
        {"dialog", "deny-ask", {}, {"message"}, {}},
        {"dialog", "deny-confirm", {}, {"message"}, {}},
        {"os", "allow-hostname", {"hostname"}, {}, {}},
        {"fs", "allow-write-file", {"write_file", "open", "write"}, {}, {}},
        {"fs", "deny-write-file", {}, {"write_file"}, {}},
        {"fs", "allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}, {}},
        {"fs", "deny-read-text-file-lines", {}, {"read_text_file_lines"}, {}},
        {"fs", "allow-read-text-file-lines-next", {"read_text_file_lines_next"}, {}, {}},
        {"fs", "deny-start-accessing-security-scoped-resource", {}, {"start_accessing_security_scoped_resource"}, {}},
        {"fs", "create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}, {}},
        {"fs", "read-app-specific-dirs-recursive",
         {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
          "scope-app-recursive"}, {}, {}},
        {"fs", "read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}, {}},
        {"fs", "write-files",
         {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file"},
         {}, {}},
        {"fs", "scope", {}, {}, {}},
        {"fs", "deny-webview-data-linux", {}, {}, {}},
        {"fs", "deny-webview-data-windows", {}, {}, {}},
        {"fs", "scope-home", {}, {}, {"$HOME", "$HOME/*"}},
        {"fs", "scope-home-index", {}, {}, {"$HOME"}},
        {"fs", "scope-log-recursive", {}, {}, {"$LOG", "$LOG/**"}},
        {"fs", "scope-applog-recursive", {}, {}, {"$APPLOG", "$APPLOG/**"}},
        {"fs", "scope-appcache-index", {}, {}, {"$APPCACHE"}},
        {"fs", "scope-app-index", {}, {}, {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}},
        {"fs", "scope-app-recursive", {}, {},
         {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPCACHE",
          "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.ns) + " " + row.id);
        const auto& ns = catalogue().at(row.ns);
        auto it = ns.permissions.find(row.id);
        ASSERT_NE(it, ns.permissions.end());
        EXPECT_EQ(it->second.allowed_commands, row.allowed);
        EXPECT_EQ(it->second.denied_commands, row.denied);
        // A row with no scope paths stands for an absent list, not an empty one.
        EXPECT_EQ(it->second.scope_allow.has_value(), !row.scope.empty());
        EXPECT_EQ(paths(it->second.scope_allow), row.scope);
    }
    // Whole identifiers only, and each namespace its own.
    const std::vector<std::pair<const char*, const char*>> absent = {
        {"core", "allow-version"},          {"core", "allow-close"},        {"core:window", "allow-create-webview-window"},
        {"core:window", "allow-set-webview-focus"}, {"fs", "deny-default"}, {"fs", "allow-read_dir"},
        {"dialog", "allow-ask-confirm"},    {"store", "default"},           {"fs", "allow-downloads-read"}};
    // None of these exist as entries. They cover an entry asked of "core" itself, one namespace's
    // entry asked in another, set names and "default" asked as entries, a combined name and an
    // identifier with an underscore.
    for (const auto& [ns, id] : absent) EXPECT_FALSE(catalogue().at(ns).permissions.count(id)) << ns << " " << id;
}

TEST(PermissionCatalogue, FileSystemSets) {
    const auto& fs = catalogue().at("fs");
    // The fs default set mixes two entries with the set deny-default, which itself holds the two
    // webview-data deny entries.
    EXPECT_EQ(fs.default_set->members,
              (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
    // The named sets run in byte order, from allow-app-meta to deny-default.
    EXPECT_EQ(fs.permission_sets.begin()->first, "allow-app-meta");
    EXPECT_EQ(fs.permission_sets.rbegin()->first, "deny-default");
    struct Row {
        const char* id;
        std::vector<std::string> members;
    };
    const std::vector<Row> rows = {
        {"allow-home-meta", {"read-meta", "scope-home-index"}},
        {"allow-home-meta-recursive", {"read-meta", "scope-home-recursive"}},
        {"allow-video-read", {"read-all", "scope-video"}},
        {"allow-video-write", {"write-all", "scope-video"}},
        {"allow-app-read-recursive", {"read-all", "scope-app-recursive"}},
        {"allow-appdata-read-recursive", {"read-all", "scope-appdata-recursive"}},
        {"allow-download-write-recursive", {"write-all", "scope-download-recursive"}},
        {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
    };
    for (const auto& row : rows) {
        auto it = fs.permission_sets.find(row.id);
        ASSERT_NE(it, fs.permission_sets.end()) << row.id;
        EXPECT_EQ(it->second.identifier, row.id);
        EXPECT_EQ(it->second.members, row.members) << row.id;
    }
    // The order is by bytes, not words: "allow-temp-" comes before "allow-templ" because '-' sorts
    // before 'l', and likewise "allow-app-" comes before "allow-appc".
    EXPECT_EQ(std::next(fs.permission_sets.find("allow-temp-write-recursive"))->first, "allow-template-meta");
    EXPECT_EQ(std::next(fs.permission_sets.find("allow-app-write-recursive"))->first, "allow-appcache-meta");
    EXPECT_FALSE(fs.permission_sets.count("allow-downloads-read"));
    // Every member of every set names an entry or a set of the namespace.
    for (const auto& [id, set] : fs.permission_sets) {
        EXPECT_EQ(set.description, "") << id;
        EXPECT_TRUE(id.rfind("allow-", 0) == 0 || id == "deny-default") << id;
        // A member may name an entry or another set of the namespace, so sets can nest. A member
        // naming neither fails here.
        for (const auto& m : set.members) EXPECT_TRUE(fs.permissions.count(m) || fs.permission_sets.count(m)) << id << " " << m;
    }
}

// Following the "core" default set to its namespaces' default sets, and each
// member to its entry, gives only allowed commands, in these numbers.
TEST(PermissionCatalogue, DefaultSetsResolveToAllowedCommands) {
    // The core default set holds only references to other namespaces' default sets.
    const auto& core = catalogue().at("core");
    // The expected numbers count distinct commands, so a command reached twice counts once. Each
    // equals that namespace's default member count in the table above, one new command per member.
    std::map<std::string, std::size_t> expected = {{"core:app", 8},   {"core:event", 4},     {"core:image", 5},
                                                   {"core:menu", 22}, {"core:path", 8},      {"core:resources", 1},
                                                   {"core:tray", 12}, {"core:webview", 4},   {"core:window", 28}};
    std::map<std::string, std::size_t> seen;
    for (const auto& ref : core.default_set->members) {
        // split_reference gives the namespace and the name and keeps a namespace's own colon, as
        // core:tray:default shows. A bare identifier gives nothing.
        auto parts = fw::split_reference(ref);
        ASSERT_TRUE(parts) << ref;
        EXPECT_EQ(parts->second, "default");
        const auto& ns = catalogue().at(parts->first);
        std::set<std::string> commands;
        for (const auto& m : ns.default_set->members) {
            const auto& e = ns.permissions.at(m);
            // A default set may only allow: a deny member fails here.
            EXPECT_TRUE(e.denied_commands.empty()) << m;
            commands.insert(e.allowed_commands.begin(), e.allowed_commands.end());
        }
        seen[parts->first] = commands.size();
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(fw::split_reference("core:tray:default"), std::make_pair(std::string("core:tray"), std::string("default")));
    EXPECT_EQ(fw::split_reference("allow-version"), std::nullopt);

    // Spot checks on default set order: store's runs from allow-load to allow-save, and core:app's
    // third member is allow-toolkit-version.
    const auto& store = catalogue().at("store").default_set->members;
    EXPECT_EQ(store.front(), "allow-load");
    EXPECT_EQ(store.back(), "allow-save");
    EXPECT_EQ(catalogue().at("updater").default_set->members.back(), "allow-download-and-install");
    EXPECT_EQ(catalogue().at("core:app").default_set->members[2], "allow-toolkit-version");
    const auto& os = catalogue().at("os").default_set->members;
    // allow-hostname exists as an os entry but is left out of the os default set.
    EXPECT_EQ(std::count(os.begin(), os.end(), "allow-hostname"), 0);
}

}  // namespace
}  // namespace korvo::config

// The resolved tables of the capability "default", as the built context hands
// them to the access authority, and what the authority answers for remote pages.
#include <gtest/gtest.h>

#include <sstream>

#include "config/acl_catalogue.hpp"
#include "config/acl_tables.hpp"
#include "config/app_context.hpp"

namespace korvo::config {
namespace {

// The service address whose pages get remote grants. The origin checks below compare its scheme,
// host and port.
const std::string base = "http://127.0.0.1:29600";

// Builds the whole application context once, from the base address and an empty second value, and
// keeps only its access authority.
const fw::AccessAuthority& authority() {
    static const fw::AppContext ctx = build_app_context({base, ""});
    return *ctx.access_authority;
}

// Splits on whitespace so that each namespace's expected commands can be written as one string.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(AccessTables, AllowedCommandsAndTheirPairs) {
    // Namespaces appear without their "core:" prefix, so core:window's commands are keyed under
    // "window", as the last check of this test confirms.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"app", "bundle_type identifier name register_listener remove_listener supports_multiple_windows toolkit_version version"},
        {"autostart", "disable enable is_enabled"},
        {"dialog", "message open save"},
        {"event", "emit emit_to listen unlisten"},
        {"fs", "create open read_dir read_file stat write write_file"},
        {"http", "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send"},
        {"image", "from_bytes from_path new rgba size"},
        {"menu", "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
                 "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
                 "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
        {"notification", "batch cancel check_permissions create_channel delete_channel get_active get_pending "
                         "is_permission_granted list_channels notify permission_state register_action_types "
                         "register_listener remove_active request_permission show"},
        {"os", "hostname"},
        {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
        {"resources", "close"},
        {"shell", "open"},
        {"store", "delete get load save set"},
        {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
                 "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
        {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
        {"window", "activity_name available_monitors close current_monitor cursor_position get_all_windows hide "
                   "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
                   "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
                   "is_resizable is_visible monitor_from_point outer_position outer_size primary_monitor scale_factor "
                   "scene_identifier set_focus show theme title unminimize"},
    };
    std::vector<std::string> keys;
    // Keys take the form plugin:<namespace>|<command>. They are built in table order, which must
    // equal the map's byte order.
    for (const auto& [ns, commands] : expected)
        for (const auto& c : words(commands)) keys.push_back("plugin:" + ns + "|" + c);

    const auto& allowed = authority().tables().allowed;
    std::vector<std::string> actual;
    for (const auto& [key, _] : allowed) actual.push_back(key);
    EXPECT_EQ(actual, keys);  // in byte order
    EXPECT_EQ(actual.size(), 138u);

    // These keys hold more than one grant pair. Every other allowed key holds exactly one pair,
    // that is, two grants.
    const std::map<std::string, std::size_t> more_pairs = {{"plugin:dialog|open", 2}, {"plugin:dialog|save", 2},
                                                           {"plugin:event|emit", 3},  {"plugin:event|emit_to", 2},
                                                           {"plugin:event|listen", 3}, {"plugin:event|unlisten", 2}};
    // Each grant names the same five windows in this order: the main window and four windows with
    // the "korvo_" prefix that open_module_window gives its labels.
    const std::vector<std::string> labels = {"main", "korvo_calendario", "korvo_correo", "korvo_mensajes", "korvo_tablero"};
    std::size_t grants = 0;
    for (const auto& [key, list] : allowed) {
        SCOPED_TRACE(key);
        auto more = more_pairs.find(key);
        EXPECT_EQ(list.size(), 2 * (more == more_pairs.end() ? 1 : more->second));
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& g = list[i];
            // Each pair: a local grant, then a remote one for the service's pages.
            EXPECT_EQ(g.origin.is_local(), i % 2 == 0);
            if (!g.origin.is_local()) {
                EXPECT_EQ(g.origin.remote->text(), base + "/*");
            }
            std::vector<std::string> windows;
            for (const auto& w : g.windows) windows.push_back(w.text());
            EXPECT_EQ(windows, labels);
            EXPECT_TRUE(g.webviews.empty());
            EXPECT_FALSE(g.scope_key);
        }
        grants += list.size();
    }
    // Worked count: the six listed keys add 1+1+2+1+2+1 = 8 pairs beyond one each, so (138 + 8)
    // pairs times 2 gives 292 grants.
    EXPECT_EQ(grants, 292u);
    for (const auto& k : keys) EXPECT_EQ(k.find("core:"), std::string::npos);
}

TEST(AccessTables, ScopesDeniedTableAndFlag) {
    const auto& t = authority().tables();
    // The default capability denies nothing, attaches no per-command scopes and leaves app
    // commands unset. The authority has not looked them up.
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.command_scopes.empty());
    EXPECT_FALSE(t.app_commands);
    EXPECT_FALSE(authority().app_commands_looked_up());
    // Only fs has a global scope. It allows home, desktop, downloads and documents, each as the
    // folder itself and everything beneath it.
    ASSERT_EQ(t.global_scopes.size(), 1u);
    const auto* fs = authority().global_scope("fs");
    ASSERT_NE(fs, nullptr);
    std::vector<fw::ScopeValue> paths;
    for (const char* p : {"$HOME", "$HOME/**", "$DESKTOP", "$DESKTOP/**", "$DOWNLOAD", "$DOWNLOAD/**", "$DOCUMENT",
                          "$DOCUMENT/**"})
        paths.push_back(json{{"path", p}});
    EXPECT_EQ(fs->allow, paths);
    std::vector<fw::ScopeValue> denied;
    for (const char* p : {"$HOME/.ssh", "$HOME/.gnupg", "$HOME/.config/autostart", "$HOME/.config/systemd",
                          "$HOME/.local/share/applications", "$CONFIG/autostart", "$CONFIG/systemd", "$DATA/applications",
                          "$STARTUP", "$APPDATA"}) {
        denied.push_back(json{{"path", p}});
        denied.push_back(json{{"path", std::string(p) + "/**"}});
    }
    for (const char* p : {"$HOME/.bashrc", "$HOME/.bash_profile", "$HOME/.bash_login", "$HOME/.profile", "$HOME/.zshrc",
                          "$HOME/.zprofile"})
        denied.push_back(json{{"path", p}});
    EXPECT_EQ(fs->deny, denied);
    // A namespace without a global scope gives a null pointer, not an empty scope.
    for (const char* ns : {"store", "shell", "dialog", "core:path", "path"}) EXPECT_EQ(authority().global_scope(ns), nullptr) << ns;
    // With command_scopes empty, any scope id, here 1, gives null.
    EXPECT_EQ(authority().command_scope(1), nullptr);
}

// The remote grants name the service's pages by address: asked as a remote
// page, an address on the service's scheme, host and port is admitted for the
// same commands and windows, any other is not.
TEST(AccessTables, RemoteOriginAdmission) {
    struct Row {
        const char* key;
        const char* window;
        std::string page;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"plugin:window|show", "main", base + "/inicio?x=1#frag", true},
        {"plugin:store|get", "korvo_mensajes", base + "/", true},
        {"plugin:window|show", "main", base, true},
        {"plugin:window|show", "Main", base + "/", false},
        {"plugin:updater|check", "main", base + "/", false},
        {"plugin:window|show", "main", "https://127.0.0.1:29600/", false},
        {"plugin:window|show", "main", "http://127.0.0.1:29601/", false},
        {"plugin:window|show", "main", "http://localhost:29600/", false},
        {"plugin:window|show", "main", "http://127.0.0.1/", false},
        {"list_files", "main", base + "/", false},
        {"window|show", "main", base + "/", false},
        {"plugin:core:window|show", "main", base + "/", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " " + row.window + " " + row.page);
        auto page = net::parse_url(row.page);
        // A refusal comes back as the message text, and admission as nullopt.
        auto refused = authority().check_plugin_command(row.key, row.window, page, false);
        if (row.admitted)
            EXPECT_EQ(refused, std::nullopt);
        else
            EXPECT_EQ(refused, "Command " + std::string(row.key) + " not allowed by ACL");
    }
}

// The resolver follows references to their entries, and a reference that names
// nothing stops the build.
TEST(AccessTables, ResolverRejectsUnknownReferences) {
    // Rejected references: an unknown entry of a known namespace, an unknown namespace, a bare
    // identifier with no namespace, and a name that fs holds neither as an entry nor as a set.
    auto catalogue = build_permission_catalogue();
    for (const char* ref : {"store:allow-nothing", "nowhere:default", "allow-get", "fs:allow-downloads-read"}) {
        Capability cap = default_capability(base);
        cap.permissions = {ref};
        EXPECT_THROW(resolve_capability(catalogue, cap), std::invalid_argument) << ref;
    }
    // A set resolves to its members: the grouped permission's commands and the
    // scope permission's values as the namespace's scope.
    Capability cap = default_capability(base);
    // fs:allow-home-meta is the set of read-meta and scope-home-index, so it yields read-meta's
    // six commands and the $HOME path. core:window:deny-close goes into the denied table.
    cap.permissions = {"fs:allow-home-meta", "core:window:deny-close"};
    auto t = resolve_capability(catalogue, cap);
    std::vector<std::string> keys;
    for (const auto& [k, _] : t.allowed) keys.push_back(k);
    // Keys are in byte order, hence exists before fstat and size before stat.
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:fs|exists", "plugin:fs|fstat", "plugin:fs|lstat",
                                              "plugin:fs|read_dir", "plugin:fs|size", "plugin:fs|stat"}));
    const std::vector<fw::ScopeValue> home = {json{{"path", "$HOME"}}};
    EXPECT_EQ(t.global_scopes.at("fs").allow, home);
    ASSERT_EQ(t.denied.size(), 1u);
    // The denied key drops "core:" just as allowed keys do.
    EXPECT_EQ(t.denied.begin()->first, "plugin:window|close");
}

// The denied table is consulted before the allowed one.
TEST(AccessTables, DeniedCommandWinsOverAllowedOne) {
    auto catalogue = build_permission_catalogue();
    Capability cap = default_capability(base);
    cap.permissions = {"core:window:allow-show", "core:window:allow-hide", "core:window:deny-show"};
    // An authority built directly from a catalogue and resolved tables, without the app context.
    fw::AccessAuthority gate(catalogue, resolve_capability(catalogue, cap));
    auto page = net::parse_url(base + "/inicio");
    // show is both allowed and denied, and the denial decides. hide is only allowed, so it passes.
    EXPECT_EQ(gate.check_plugin_command("plugin:window|show", "main", page, true),
              "Command plugin:window|show not allowed by ACL");
    EXPECT_EQ(gate.check_plugin_command("plugin:window|hide", "main", page, true), std::nullopt);
    // The default authority admits nothing.
    EXPECT_EQ(fw::AccessAuthority().check_plugin_command("plugin:window|hide", "main", page, true),
              "Command plugin:window|hide not allowed by ACL");
}

}  // namespace
}  // namespace korvo::config

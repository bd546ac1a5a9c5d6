/*
 * Builds the permission catalogue that the capability resolver reads. The catalogue maps each
 * namespace key to that namespace's default set, its permission entries and its named permission
 * sets. Most namespaces come from by_rule, which makes one allow entry and one deny entry per
 * command plus a default set of given identifiers; a few namespaces then add entries by hand. The
 * file-system namespace is the largest: besides its command entries it builds scope-only entries
 * for every base directory, and for each directory it builds sets that join a grouped command
 * entry with one of those scopes.
 */
#include "config/acl_catalogue.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace korvo::config {

using fw::NamespaceCatalogue;
using fw::PermissionEntry;
using fw::PermissionGroup;
using fw::replace_insert;
using List = std::vector<std::string>;

namespace {

// Takes the string by value so the copy can be edited in place; for example "remove_at" becomes
// "remove-at".
std::string hyphenated(std::string s) {
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// The second field is always left empty here, for default sets and per-directory sets alike.
PermissionGroup group(std::string identifier, List members) { return {std::move(identifier), "", std::move(members)}; }

// Scope fields keep their defaults, so an entry built only through this helper carries no scope.
PermissionEntry entry(std::string identifier, List allowed, List denied = {}) {
    PermissionEntry e;
    e.identifier = std::move(identifier);
    e.allowed_commands = std::move(allowed);
    e.denied_commands = std::move(denied);
    return e;
}

// The identifier is copied first because `e` is moved in the same argument list, and C++ leaves
// the evaluation order of arguments unspecified, so reading e.identifier there could see a
// moved-from string.
void put(NamespaceCatalogue& ns, PermissionEntry e) {
    std::string key = e.identifier;
    replace_insert(ns.permissions, std::move(key), std::move(e));
}

// A namespace whose every command has one allow and one deny permission.
NamespaceCatalogue by_rule(const List& commands, List default_members) {
    NamespaceCatalogue ns;
    // Default members are bare identifiers resolved in this namespace, so each must match an entry
    // made below; "allow-version" matches only because the loop turns "version" into that id.
    ns.default_set = group("default", std::move(default_members));
    for (const auto& c : commands) {
        // allow_id and deny_id are defined at the bottom but declared in the header, so they work
        // here. For "set_title" this adds "allow-set-title" allowing set_title and
        // "deny-set-title" denying it.
        put(ns, entry(allow_id(c), {c}));
        put(ns, entry(deny_id(c), {}, {c}));
    }
    return ns;
}

NamespaceCatalogue core_set() {
    NamespaceCatalogue ns;
    // Every member carries its own namespace key, so the resolver follows each one into that
    // namespace's default set; this namespace has no entries of its own.
    ns.default_set = group("default", {"core:path:default", "core:event:default", "core:window:default",
                                       "core:webview:default", "core:app:default", "core:image:default",
                                       "core:resources:default", "core:menu:default", "core:tray:default"});
    return ns;
}

NamespaceCatalogue app_namespace() {
    // The default set grants 8 of the 15 commands and leaves out ones such as app_hide,
    // set_app_theme and remove_data_store.
    return by_rule({"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                    "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                    "set_dock_visibility", "supports_multiple_windows", "toolkit_version", "version"},
                   {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type",
                    "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"});
}

NamespaceCatalogue menu_namespace() {
    // Here the default set names the allow entry of all 22 commands; the tray, notification and
    // store namespaces do the same.
    return by_rule({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                    "set_text", "text"},
                   {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
                    "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
                    "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
                    "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
                    "allow-is-checked", "allow-set-checked", "allow-set-icon"});
}

NamespaceCatalogue tray_namespace() {
    return by_rule({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                    "set_visible"},
                   {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
                    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                    "allow-set-icon-as-template", "allow-set-icon-with-as-template",
                    "allow-set-show-menu-on-left-click"});
}

NamespaceCatalogue webview_namespace() {
    // The default set grants only 4 of the 18 webview commands.
    return by_rule({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                    "webview_size"},
                   {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                    "allow-internal-toggle-devtools"});
}

NamespaceCatalogue window_namespace() {
    // The default set holds 28 allow entries that leave out close, hide, show, set_focus and
    // unminimize; the default capability names those on their own.
    return by_rule(
        {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
         "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
         "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
         "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
         "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
         "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
         "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
         "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
         "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
         "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
         "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
         "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
         "toggle_maximize", "unmaximize", "unminimize"},
        {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
         "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
         "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
         "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
         "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
         "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
         "allow-scene-identifier", "allow-internal-toggle-maximize"});
}

NamespaceCatalogue dialog_namespace() {
    // The ask and confirm entries added next are further names over the same message command.
    auto ns = by_rule({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
    // Asking and confirming are messages with other buttons.
    put(ns, entry("allow-ask", {"message"}));
    put(ns, entry("allow-confirm", {"message"}));
    // The deny forms list message among their denied commands, so naming any of them denies
    // message itself, not only asking or confirming.
    put(ns, entry("deny-ask", {}, {"message"}));
    put(ns, entry("deny-confirm", {}, {"message"}));
    return ns;
}

NamespaceCatalogue notification_namespace() {
    return by_rule({"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                    "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                    "register_action_types", "register_listener", "remove_active", "request_permission", "show"},
                   {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
                    "allow-register-action-types", "allow-register-listener", "allow-cancel", "allow-get-pending",
                    "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch",
                    "allow-list-channels", "allow-delete-channel", "allow-create-channel", "allow-permission-state"});
}

NamespaceCatalogue store_namespace() {
    return by_rule({"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                    "reset", "save", "set", "values"},
                   {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete",
                    "allow-clear", "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length",
                    "allow-reload", "allow-save"});
}

// The file-system namespace: single-command permissions (two allow more), the
// grouped permissions, the scope permissions of every base directory, and the
// per-directory sets that pair a grouped permission with a scope permission.
NamespaceCatalogue fs_namespace() {
    const List commands = {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
                           "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                           "read_text_file_lines_next", "remove", "rename", "seek", "size",
                           "start_accessing_security_scoped_resource", "stat",
                           "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
                           "write_file", "write_text_file"};
    // The default set names no single-command entry: only the two app-directory entries and the
    // deny-default set, all of which are built further down.
    NamespaceCatalogue ns = by_rule(commands, {"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                               "deny-default"});
    // These two identifiers already exist from by_rule with one command each. The entries put here
    // carry the wider lists.
    put(ns, entry("allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}));
    put(ns, entry("allow-write-file", {"write_file", "open", "write"}));

    put(ns, entry("create-app-specific-dirs", {"mkdir", "scope-app-index"}));
    // Grouped entries carry no scope of their own; the per-directory sets at the end pair each of
    // them with a scope entry.
    put(ns, entry("read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                               "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
                               "unwatch"}));
    put(ns, entry("read-app-specific-dirs-recursive", {"read_dir", "read_file", "read_text_file",
                                                       "read_text_file_lines", "read_text_file_lines_next", "exists",
                                                       "scope-app-recursive"}));
    put(ns, entry("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}));
    put(ns, entry("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                 "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"}));
    put(ns, entry("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}));
    put(ns, entry("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                                "write_file", "write_text_file"}));
    put(ns, entry("write-files", {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                                  "write_file", "write_text_file"}));

    // These entries grant nothing. They exist so that references to them, such as the members of
    // deny-default, resolve instead of failing as unknown permissions.
    for (const char* id : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) put(ns, entry(id, {}));

    // Scope permissions: the plain one reaches the directory and what is directly
    // inside it, "-index" the directory alone, "-recursive" everything below it.
    struct Reach {
        const char* suffix;
        const char* below;  // nullptr: the directory alone
    };
    const std::array<Reach, 3> reaches = {{{"", "/*"}, {"-index", nullptr}, {"-recursive", "/**"}}};
    auto scope_values = [](const List& variables, const Reach& reach) {
        std::vector<fw::ScopeValue> out;
        for (const auto& v : variables) {
            out.push_back(fw::path_scope(v));
            if (reach.below) out.push_back(fw::path_scope(v + reach.below));
        }
        return out;
    };
    // Makes scope-<dir>, scope-<dir>-index and scope-<dir>-recursive. Because they have no
    // commands, the resolver files their scopes under the namespace and not under a command.
    auto scope_permissions = [&](const std::string& dir, const List& variables) {
        for (const auto& reach : reaches) {
            PermissionEntry e = entry("scope-" + dir + reach.suffix, {});
            e.scope_allow = scope_values(variables, reach);
            put(ns, std::move(e));
        }
    };
    const List variables = {"$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG",   "$AUDIO",
                            "$CACHE",    "$CONFIG",    "$DATA",    "$DESKTOP",      "$DOCUMENT", "$DOWNLOAD",
                            "$EXE",      "$FONT",      "$HOME",    "$LOCALDATA",    "$LOG",      "$PICTURE",
                            "$PUBLIC",   "$RESOURCE",  "$RUNTIME", "$TEMP",         "$TEMPLATE", "$VIDEO"};
    // "app" is listed first so that its six sets are made together with every base directory's
    // sets.
    List dirs = {"app"};
    for (const auto& v : variables) {
        // "$APPLOCALDATA" gives "applocaldata", and from it scope-applocaldata-recursive. The
        // unsigned char cast keeps std::tolower defined for bytes above 127.
        std::string dir = v.substr(1);
        for (auto& c : dir) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        scope_permissions(dir, {v});
        dirs.push_back(dir);
    }
    // "app" is the application's own directories together, in this order.
    scope_permissions("app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"});

    struct Kind {
        const char* suffix;
        const char* grouped;
        const char* reach;
    };
    // Each reach string must equal a suffix in reaches above; otherwise the set would name a scope
    // entry that does not exist, and resolving it would throw.
    const std::array<Kind, 6> kinds = {{{"meta", "read-meta", "-index"},
                                        {"meta-recursive", "read-meta", "-recursive"},
                                        {"read", "read-all", ""},
                                        {"read-recursive", "read-all", "-recursive"},
                                        {"write", "write-all", ""},
                                        {"write-recursive", "write-all", "-recursive"}}};
    for (const auto& dir : dirs) {
        for (const auto& k : kinds) {
            // For dir "home" and kind read-recursive this gives "allow-home-read-recursive" =
            // {"read-all", "scope-home-recursive"}. With 25 directories and 6 kinds this makes 150
            // sets, and their bare members resolve within fs.
            std::string id = "allow-" + dir + "-" + k.suffix;
            replace_insert(ns.permission_sets, id, group(id, {k.grouped, "scope-" + dir + k.reach}));
        }
    }
    // deny-default is a set rather than an entry, and it is reached through the fs default set.
    replace_insert(ns.permission_sets, std::string("deny-default"),
                   group("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));
    return ns;
}

}  // namespace

std::string allow_id(const std::string& command) { return "allow-" + hyphenated(command); }
std::string deny_id(const std::string& command) { return "deny-" + hyphenated(command); }

fw::PermissionCatalogue build_permission_catalogue() {
    fw::PermissionCatalogue c;
    // Each key is taken by value and moved in. The resolver strips a leading "core:" when it forms
    // command keys.
    auto add = [&c](std::string key, NamespaceCatalogue ns) { replace_insert(c, std::move(key), std::move(ns)); };
    add("autostart", by_rule({"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}));
    add("core", core_set());
    add("core:app", app_namespace());
    add("core:event", by_rule({"emit", "emit_to", "listen", "unlisten"},
                              {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
    add("core:image", by_rule({"from_bytes", "from_path", "new", "rgba", "size"},
                              {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));
    add("core:menu", menu_namespace());
    add("core:path", by_rule({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                              "resolve_directory"},
                             {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                              "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}));
    add("core:resources", by_rule({"close"}, {"allow-close"}));
    add("core:tray", tray_namespace());
    add("core:webview", webview_namespace());
    add("core:window", window_namespace());
    add("dialog", dialog_namespace());
    add("fs", fs_namespace());
    add("http", by_rule({"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
                        {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
                         "allow-fetch-cancel-body"}));
    add("notification", notification_namespace());
    // hostname is missing from this default set; the default capability grants os:allow-hostname
    // separately.
    add("os", by_rule({"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
                      {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type",
                       "allow-platform", "allow-version"}));
    // Only open is in the default set; execute, kill, spawn and stdin_write are granted only when
    // a capability names their entries.
    add("shell", by_rule({"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}));
    add("store", store_namespace());
    add("updater", by_rule({"check", "download", "download_and_install", "install"},
                           {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
    return c;
}

}  // namespace korvo::config

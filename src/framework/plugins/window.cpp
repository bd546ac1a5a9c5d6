/*
 * Serves the window commands and the helpers the web-view commands share. invoke tries three
 * groups in order: state queries, which read one snapshot of the window on the main thread; plain
 * actions, which are bool member functions of Window; and the remaining command table. Every
 * command aimed at a window goes through target_window, which applies the access check before
 * looking the window up.
 */
#include "framework/plugins/window.hpp"

#include <map>

#include "framework/app.hpp"

namespace korvo::fw {

bool may_address(const InvokeCall& call, const std::string& label) {
    // A page may always address its own window, without asking the access tables.
    if (label == call.window_label) return true;
    const auto& ctx = call.app->context();
    auto page = net::try_parse_url(call.page_url);
    // An unparsable page address or the absence of an access authority means no other window may
    // be addressed.
    if (!page || !ctx.access_authority) return false;
    // The command is admitted for `label` only when the authority's check, given the command,
    // label, page and whether the page is local, returns a result that tests false.
    return !ctx.access_authority->check_plugin_command(call.name, label, *page, ctx.is_local_page(*page));
}

std::shared_ptr<Window> target_window(const InvokeCall& call) {
    // With no "label" argument, the caller's own window is the target.
    std::string label = arg_optional_text(call, "label").value_or(call.window_label);
    // The refusal comes before the lookup, so a refused call does not reveal whether the window
    // exists.
    if (!may_address(call, label)) throw std::runtime_error(AccessAuthority::refusal(call.name));
    auto w = call.app->get_window(label);
    if (!w) throw std::runtime_error("window not found");
    return w;
}

json point_json(const Point& p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(const Size& s) { return {{"width", s.width}, {"height", s.height}}; }

json monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"position", point_json(m.position)},
            {"size", size_json(m.size)},
            {"workArea", {{"position", point_json(m.work_position)}, {"size", size_json(m.work_size)}}},
            {"scaleFactor", m.scale_factor}};
}

namespace {

// No monitor is sent as JSON null.
json optional_monitor(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json(); }

// Half-open on both axes: a monitor at x 100 with width 50 covers 100 to 149. The right edge is
// summed in 64 bits, so position plus width cannot overflow int.
bool contains(const Monitor& m, int x, int y) {
    // In 64 bits: a point near the end of int's range is past any monitor.
    return x >= m.position.x && y >= m.position.y && std::int64_t(x) < std::int64_t(m.position.x) + m.size.width &&
           std::int64_t(y) < std::int64_t(m.position.y) + m.size.height;
}

using Query = json (*)(const WindowState&);
// A function-local static, built once on first use; each entry maps a command name to the field of
// WindowState it returns.
const std::map<std::string, Query>& state_queries() {
    static const std::map<std::string, Query> q = {
        {"title", [](const WindowState& s) { return json(s.title); }},
        {"theme", [](const WindowState& s) { return json(s.theme); }},
        {"is_always_on_top", [](const WindowState& s) { return json(s.always_on_top); }},
        {"is_closable", [](const WindowState& s) { return json(s.closable); }},
        {"is_decorated", [](const WindowState& s) { return json(s.decorated); }},
        {"is_enabled", [](const WindowState& s) { return json(s.enabled); }},
        {"is_focused", [](const WindowState& s) { return json(s.focused); }},
        {"is_fullscreen", [](const WindowState& s) { return json(s.fullscreen); }},
        {"is_maximizable", [](const WindowState& s) { return json(s.maximizable); }},
        {"is_maximized", [](const WindowState& s) { return json(s.maximized); }},
        {"is_minimizable", [](const WindowState& s) { return json(s.minimizable); }},
        {"is_minimized", [](const WindowState& s) { return json(s.minimized); }},
        {"is_resizable", [](const WindowState& s) { return json(s.resizable); }},
        {"is_visible", [](const WindowState& s) { return json(s.visible); }},
        {"inner_position", [](const WindowState& s) { return point_json(s.inner_position); }},
        {"outer_position", [](const WindowState& s) { return point_json(s.outer_position); }},
        {"inner_size", [](const WindowState& s) { return size_json(s.inner_size); }},
        {"outer_size", [](const WindowState& s) { return size_json(s.outer_size); }},
        {"scale_factor", [](const WindowState& s) { return json(s.scale_factor); }},
    };
    return q;
}

}  // namespace

namespace {

// Listed so these commands are recognised, and answered with NotSupported instead of passing
// through as unknown.
void window_not_supported(App&, const InvokeCall& call) { throw NotSupported(call); }

// The commands that are neither a query of the window's state nor one of
// its plain actions.
const CommandHandlers<App> window_commands = {
    // Answered once the close request has been handled, so a close that
    // cannot happen is not reported as done.
    {"close",
     [](App& app, const InvokeCall& call) {
         auto w = target_window(call);
         // A false result from close means a dialog of the window is still open.
         if (!app.run_on_main([w] { return w->close(); }))
             throw std::runtime_error("the window cannot close while one of its dialogs is open");
         call.resolve(json());
     }},
    // As the title bar's double click: only a window that may be resized.
    {"internal_toggle_maximize",
     [](App& app, const InvokeCall& call) {
         auto w = target_window(call);
         // Both flags are read in one snapshot on the main thread; when the window may not be
         // maximised, nothing happens and the call still answers null.
         if (app.run_on_main([w] { auto s = w->state(); return s.resizable && s.maximizable; })) w->toggle_maximize();
         call.resolve(json());
     }},
    {"current_monitor",
     [](App& app, const InvokeCall& call) {
         auto w = target_window(call);
         call.resolve(optional_monitor(app.run_on_main([w] { return w->current_monitor(); })));
     }},
    {"primary_monitor",
     [](App& app, const InvokeCall& call) {
         call.resolve(optional_monitor(app.run_on_main([&app] { return app.backend().primary_monitor(); })));
     }},
    {"available_monitors",
     [](App& app, const InvokeCall& call) {
         json out = json::array();
         for (const auto& m : app.run_on_main([&app] { return app.backend().monitors(); })) out.push_back(monitor_json(m));
         call.resolve(out);
     }},
    {"monitor_from_point",
     [](App& app, const InvokeCall& call) {
         int x = arg_pixels(call, "x"), y = arg_pixels(call, "y");
         std::optional<Monitor> found;
         // Monitors are taken in the backend's order and the first one containing the point wins;
         // if none contains it, the answer is null.
         for (const auto& m : app.run_on_main([&app] { return app.backend().monitors(); }))
             if (!found && contains(m, x, y)) found = m;
         call.resolve(optional_monitor(found));
     }},
    {"cursor_position",
     [](App& app, const InvokeCall& call) {
         auto p = app.run_on_main([&app] { return app.backend().cursor_position(); });
         // With no position from the backend, the call fails instead of answering null.
         if (!p) throw std::runtime_error("the pointer's position is unknown");
         call.resolve(point_json(*p));
     }},
    {"get_all_windows",
     [](App& app, const InvokeCall& call) {
         json out = json::array();
         for (const auto& w : app.windows())
             if (may_address(call, w->label())) out.push_back(w->label());
         call.resolve(out);
     }},
    {"activity_name", window_not_supported},
    {"scene_identifier", window_not_supported},
};

}  // namespace

bool WindowPlugin::invoke(const std::string& command, InvokeCall& call) {
    App& app = *call.app;
    // State queries are tried first, so a name in this map never reaches the other groups.
    if (auto q = state_queries().find(command); q != state_queries().end()) {
        auto w = target_window(call);
        call.resolve(q->second(app.run_on_main([w] { return w->state(); })));
        return true;
    }
    using Action = bool (Window::*)();
    static const std::map<std::string, Action> actions = {
        {"show", &Window::show},           {"hide", &Window::hide},   {"set_focus", &Window::set_focus},
        {"unminimize", &Window::unminimize},
    };
    if (auto a = actions.find(command); a != actions.end()) {
        auto w = target_window(call);
        // The action is called directly on `w`, not through run_on_main; a false result becomes an
        // error that names the command.
        if (!((*w).*(a->second))()) throw std::runtime_error("the window could not carry out `" + command + "`");
        call.resolve(json());
        return true;
    }
    // Whatever is left goes to the table, whose result tells the caller whether the command was
    // known.
    return window_commands.run(command, app, call);
}

}  // namespace korvo::fw

/*
 * Answers the web-view commands by reusing the window helpers, because each window holds one web
 * view under the same label. Geometry is read on the main thread and sent as the same JSON shapes
 * as window geometry.
 */
#include "framework/plugins/webview.hpp"

#include "framework/app.hpp"
#include "framework/plugins/window.hpp"

namespace korvo::fw {

namespace {

// Takes one snapshot of the window's state on the main thread and returns either its web-view
// point or its size.
void webview_geometry(App& app, const InvokeCall& call, bool position) {
    auto w = target_window(call);
    auto s = app.run_on_main([w] { return w->state(); });
    call.resolve(position ? point_json(s.webview_position) : size_json(s.webview_size));
}

const CommandHandlers<App> webview_commands = {
    {"get_all_webviews",
     [](App& app, const InvokeCall& call) {
         json out = json::array();
         for (const auto& w : app.windows())
             if (may_address(call, w->label())) out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
         call.resolve(out);
     }},
    {"webview_position", [](App& app, const InvokeCall& call) { webview_geometry(app, call, true); }},
    {"webview_size", [](App& app, const InvokeCall& call) { webview_geometry(app, call, false); }},
    {"internal_toggle_devtools",
     [](App& app, const InvokeCall& call) {
         auto w = target_window(call);
         // A false result from toggle_devtools means the window was made without developer tools,
         // and that is reported as an error.
         if (!app.run_on_main([w] { return w->toggle_devtools(); }))
             throw std::runtime_error("the developer tools are not enabled in this window");
         call.resolve(json());
     }},
};

}  // namespace

bool WebviewPlugin::invoke(const std::string& command, InvokeCall& call) {
    return webview_commands.run(command, *call.app, call);
}

}  // namespace korvo::fw

#include "framework/plugins/webview.hpp"

#include "framework/app.hpp"
#include "framework/plugins/window.hpp"

namespace korvo::fw {

bool WebviewPlugin::invoke(const std::string& command, InvokeCall& call) {
    App& app = *call.app;
    if (command == "get_all_webviews") {
        json out = json::array();
        for (const auto& w : app.windows())
            if (may_address(call, w->label())) out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
        call.resolve(out);
    } else if (command == "webview_position" || command == "webview_size") {
        auto w = target_window(call);
        auto s = app.run_on_main([w] { return w->state(); });
        call.resolve(command == "webview_position" ? point_json(s.webview_position) : size_json(s.webview_size));
    } else if (command == "internal_toggle_devtools") {
        auto w = target_window(call);
        if (!app.run_on_main([w] { return w->toggle_devtools(); }))
            throw std::runtime_error("the developer tools are not enabled in this window");
        call.resolve(json());
    } else {
        return false;
    }
    return true;
}

}  // namespace korvo::fw

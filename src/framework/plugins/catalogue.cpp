/*
 * Builds the two plug-in lists. core_plugins returns fresh instances of the framework's own
 * namespaces on every call. add_program_plugins chains the shipped program's plug-ins onto a
 * builder and returns that builder, so calls can continue after it.
 */
#include "framework/plugins/catalogue.hpp"

#include "framework/plugins/app_info.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/event.hpp"
#include "framework/plugins/fs.hpp"
#include "framework/plugins/http.hpp"
#include "framework/plugins/image.hpp"
#include "framework/plugins/menu_commands.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/plugins/os.hpp"
#include "framework/plugins/path.hpp"
#include "framework/plugins/resources.hpp"
#include "framework/plugins/shell.hpp"
#include "framework/plugins/store.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/plugins/webview.hpp"
#include "framework/plugins/window.hpp"

namespace korvo::fw {

std::vector<std::shared_ptr<Plugin>> core_plugins() {
    // The order of this list is the order the core plug-ins take in the application, and the event
    // plug-in comes first.
    return {std::make_shared<EventPlugin>(),   std::make_shared<AppPlugin>(),       std::make_shared<PathPlugin>(),
            std::make_shared<WindowPlugin>(),  std::make_shared<WebviewPlugin>(),   std::make_shared<ResourcesPlugin>(),
            std::make_shared<ImagePlugin>(),   std::make_shared<MenuPlugin>(),      std::make_shared<TrayPlugin>()};
}

Builder& add_program_plugins(Builder& builder) {
    // Each call constructs a new instance of every plug-in, so two builders never share one.
    return builder.plugin(std::make_shared<UpdaterPlugin>())
        .plugin(std::make_shared<ShellPlugin>())
        .plugin(std::make_shared<NotificationPlugin>())
        .plugin(std::make_shared<FsPlugin>())
        .plugin(std::make_shared<HttpPlugin>())
        .plugin(std::make_shared<StorePlugin>())
        .plugin(std::make_shared<DialogPlugin>())
        .plugin(std::make_shared<AutostartPlugin>(0, std::vector<std::string>{}))
        .plugin(std::make_shared<OsPlugin>());
}

}  // namespace korvo::fw

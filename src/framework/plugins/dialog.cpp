#include "framework/plugins/dialog.hpp"

#include "framework/app.hpp"

namespace korvo::fw {

FolderChoice DialogPlugin::pick_folder_blocking(const std::string& title) {
    return app_->run_on_main([this, title] { return app_->backend().pick_folder(title); });
}

void DialogPlugin::message_blocking(const std::string& title, const std::string& message) {
    app_->run_on_main([this, title, message] { app_->backend().message_box(title, message); });
}

}  // namespace korvo::fw

#include "framework/plugins/dialog.hpp"

#include "framework/app.hpp"
#include "net/json.hpp"

namespace korvo::fw {

FolderChoice DialogPlugin::pick_folder_blocking(const std::string& title) {
    return app_->run_on_main([this, title] { return app_->backend().pick_folder(title); });
}

std::optional<std::string> DialogPlugin::pick_local_folder_blocking(const std::string& title) {
    for (;;) {
        FolderChoice choice = pick_folder_blocking(title);
        if (choice.kind == FolderChoice::Kind::Cancelled) return std::nullopt;
        // A path that is not UTF-8 would be stored with replacement
        // characters and name another folder when read back.
        bool storable = choice.kind == FolderChoice::Kind::Local && !choice.path.empty();
        if (storable) {
            try {
                (void)json(choice.path).dump();
            } catch (const json::exception&) {
                storable = false;
            }
        }
        if (storable) return choice.path;
        message_blocking("Korvo",
                         "Esa carpeta no se puede sincronizar. Elige una carpeta de este equipo cuyo nombre use solo "
                         "caracteres válidos.");
    }
}

void DialogPlugin::message_blocking(const std::string& title, const std::string& message) {
    app_->run_on_main([this, title, message] { app_->backend().message_box(title, message); });
}

}  // namespace korvo::fw

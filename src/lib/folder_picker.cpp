#include "framework/plugins/dialog.hpp"
#include "lib/shell.hpp"
#include "sync/store.hpp"
#include "sync/text.hpp"

namespace korvo::lib {

namespace {

constexpr const char* picker_title = "Selecciona carpeta a sincronizar con Korvo";
constexpr const char* unusable_folder =
    "Esa carpeta no se puede sincronizar. Elige una carpeta de este equipo cuyo nombre use solo caracteres válidos.";

// Whether the stored text names exactly this folder again after a restart:
// the store keeps UTF-8 text, so a path that is not valid UTF-8 would come
// back naming another folder.
bool storable(const std::string& path) { return !path.empty() && sync::lossy_utf8(path) == path; }

}  // namespace

void pick_sync_folder_task(fw::AppHandle app) {
    app->runtime().sleep_for(std::chrono::milliseconds(500));
    auto dialog = app->try_state<fw::DialogPlugin>();
    if (!dialog) return;
    for (;;) {
        // Blocks this task's thread while the dialog runs on the main thread.
        fw::FolderChoice choice = dialog->pick_folder_blocking(picker_title);
        if (choice.kind == fw::FolderChoice::Kind::Cancelled) return sync::store_sync_folder(*app, "skipped");
        if (choice.kind == fw::FolderChoice::Kind::Local && storable(choice.path))
            return sync::store_sync_folder(*app, choice.path);
        // A folder that cannot be stored as it is: say so and ask again,
        // rather than store a path that names something else.
        dialog->message_blocking("Korvo", unusable_folder);
    }
}

}  // namespace korvo::lib

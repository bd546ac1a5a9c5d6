#include "framework/plugins/dialog.hpp"
#include "lib/shell.hpp"
#include "sync/store.hpp"

namespace korvo::lib {

void pick_sync_folder_task(fw::AppHandle app) {
    app->runtime().sleep_for(std::chrono::milliseconds(500));
    auto dialog = app->try_state<fw::DialogPlugin>();
    if (!dialog) return;
    // Blocks this task's thread while the dialog runs on the main thread. A
    // folder that cannot be stored as it is is refused there and asked again,
    // rather than a path stored that names something else.
    auto folder = dialog->pick_local_folder_blocking("Selecciona carpeta a sincronizar con Korvo");
    sync::store_sync_folder(*app, folder ? *folder : std::string("skipped"));
}

}  // namespace korvo::lib

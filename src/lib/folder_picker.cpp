#include "framework/plugins/dialog.hpp"
#include "lib/shell.hpp"
#include "sync/store.hpp"

namespace korvo::lib {

void pick_sync_folder_task(fw::AppHandle app) {
    app->runtime().sleep_for(std::chrono::milliseconds(500));
    auto dialog = app->try_state<fw::DialogPlugin>();
    if (!dialog) return;
    // Blocks this task's thread while the dialog runs on the main thread.
    auto folder = dialog->pick_folder_blocking("Selecciona carpeta a sincronizar con Korvo");
    sync::store_sync_folder(*app, folder ? *folder : std::string("skipped"));
}

}  // namespace korvo::lib

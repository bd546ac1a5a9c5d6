#include "framework/plugins/dialog.hpp"
#include "framework/plugins/store.hpp"
#include "lib/shell.hpp"

namespace korvo::lib {

void pick_sync_folder_task(fw::AppHandle app) {
    app->runtime().sleep_for(std::chrono::milliseconds(500));
    auto dialog = app->state<fw::DialogPlugin>();
    auto folder = dialog->pick_folder_blocking("Selecciona carpeta a sincronizar con Korvo");
    auto store = fw::open_store(*app, "korvo-sync.json");
    if (!store) return;
    store->set("sync_folder", folder ? *folder : std::string("skipped"));
    try {
        store->save();
    } catch (...) {
    }
}

}  // namespace korvo::lib

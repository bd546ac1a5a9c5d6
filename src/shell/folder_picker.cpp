#include <mutex>
#include <set>

#include "framework/plugins/dialog.hpp"
#include "shell/shell.hpp"
#include "sync/store.hpp"

namespace korvo::shell {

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

namespace {

// Applications with a picker task running; each task removes its own again.
std::mutex m;
std::set<const fw::App*> open;

}  // namespace

bool sync_folder_picker_running(const fw::App& app) {
    std::lock_guard lk(m);
    return open.count(&app) > 0;
}

bool start_sync_folder_picker(const fw::AppHandle& app) {
    {
        std::lock_guard lk(m);
        if (!open.insert(app.get()).second) return false;
    }
    app->runtime().spawn([app] {
        struct Done {
            const fw::App* app;
            ~Done() {
                std::lock_guard lk(m);
                open.erase(app);
            }
        } done{app.get()};
        pick_sync_folder_task(app);
    });
    return true;
}

}  // namespace korvo::shell

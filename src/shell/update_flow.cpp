#include <fmt/format.h>

#include "config/service.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/updater.hpp"
#include "shell/shell.hpp"

namespace korvo::shell {

std::string format_update_error(const std::exception& error, const std::string& service_base_url) {
    return fmt::format("Error al actualizar: {}\n\nPor favor descarga manualmente desde {}", error.what(),
                       config::service_host(service_base_url));
}

// At every start: ask for an update before the main window is first shown.
// A failed updater or check is dropped silently and the window is shown, as
// when there is no update.
void run_update_flow(fw::AppHandle app) {
    std::optional<fw::Updater> updater;
    std::optional<fw::Update> update;
    try {
        updater = app->state<fw::UpdaterPlugin>()->updater();
        update = updater->check();
    } catch (const std::exception&) {
    }
    if (!update) {
        show_main_window(*app);
        return;
    }

    auto dialog = app->state<fw::DialogPlugin>();
    dialog->message_blocking("Actualizando Korvo",
                             fmt::format("Hay una nueva versión de Korvo ({}). Se descargará e instalará "
                                         "automáticamente.",
                                         update->version));
    try {
        updater->download_and_install(*update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    } catch (const std::exception& e) {
        dialog->message_blocking("Error de actualización", format_update_error(e, config::service_base_url(*app)));
        app->exit_process(0);
    }
    app->restart();
}

}  // namespace korvo::shell

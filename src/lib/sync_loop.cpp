#include "lib/sync_loop.hpp"

#include <fmt/format.h>

#include <system_error>

#include "config/service.hpp"
#include "framework/plugins/store.hpp"
#include "lib/shell.hpp"
#include "net/http.hpp"
#include "sync/log.hpp"
#include "sync/store.hpp"
#include "sync/walk.hpp"

namespace korvo::lib {

namespace fs = std::filesystem;

namespace {

// Asks the service to make the computer's folder. The answer, whatever it
// is, and a failure to send are of no consequence: the uploads make their
// folders themselves.
void request_computer_folder(const std::string& base_url, const std::string& token, const std::string& name,
                             const net::ClientOptions& options) {
    try {
        net::HttpClient client(options);
        net::HttpRequest req;
        req.method = "POST";
        req.url = base_url + "/folders/create";
        req.bearer = token;
        req.body = net::JsonBody{json{{"name", name}, {"parentPath", ""}}};
        req.read_body = net::HttpRequest::ReadBody::Never;  // dropped unread, so not waited for
        (void)client.send(req);
    } catch (...) {
    }
}

}  // namespace

void run_sync_pass(const fw::AppHandle& app, const sync::UploadSettings& settings) {
    auto token = fw::store_text(*app, sync::auth_store_file, "token");
    auto folder = fw::store_text(*app, sync::sync_store_file, "sync_folder");
    sync::print_line(fmt::format("SYNC LOOP token={} folder={}", token.has_value(), folder.has_value()));
    if (!token || !folder || folder->empty() || *folder == "skipped") return;

    const fs::path root(*folder);
    std::error_code ec;
    auto st = fs::status(root, ec);
    if (ec || !fs::exists(st)) return;

    const std::string base_url = config::service_base_url(*app);
    const std::string computer = sync::computer_folder_name(app->platform().host_name());
    request_computer_folder(base_url, *token, computer, settings.client);

    std::vector<sync::LocalFileEntry> entries;
    try {
        entries = app->runtime().spawn_blocking([root, computer] { return sync::collect_local_files(root, computer); }).get();
    } catch (...) {
        entries.clear();
    }
    sync::print_line(fmt::format("ARCHIVOS A SUBIR: {}", entries.size()));

    for (const auto& entry : entries)
        (void)sync::upload_synced_file(*token, base_url, entry.folder_path, entry.path, *app, settings);
}

void run_sync_loop(fw::AppHandle app) {
    for (;;) {
        app->runtime().sleep_for(std::chrono::seconds(5));
        try {
            run_sync_pass(app);
        } catch (...) {
            // A pass that breaks off is followed by the next one.
        }
    }
}

}  // namespace korvo::lib

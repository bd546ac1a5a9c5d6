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
#include "platform/file_id.hpp"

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

// The files of one pass, in walk order, kept small: each directory's path
// and service folder once, each file's name in one shared text, and the
// attributes the walk read, so that a pass over many files holds little
// more than their names and reads each file's attributes once.
class PassFiles {
public:
    static std::shared_ptr<PassFiles> walk(const fs::path& root, const std::string& computer) {
        auto files = std::make_shared<PassFiles>();
        sync::walk_local_files(root, computer, [&](const fs::path& path, const std::string& folder,
                                                   const platform::FileFacts& facts) {
            files->add(path, folder, facts);
        });
        files->names_.shrink_to_fit();
        files->files_.shrink_to_fit();
        return files;
    }

    std::size_t size() const { return files_.size(); }

    template <class F>
    void each(F&& f) const {
        for (const auto& file : files_) {
            const Dir& d = dirs_[file.dir];
            const fs::path path = d.path / fs::path(names_.substr(file.name_at, file.name_length));
            platform::FileFacts facts;
            facts.kind = platform::FileFacts::Kind::File;
            facts.length = file.length;
            facts.mtime_ns = file.mtime_ns;
            f(path, d.folder, facts);
        }
    }

private:
    void add(const fs::path& path, const std::string& folder, const platform::FileFacts& facts) {
        fs::path dir = path.parent_path();
        if (dirs_.empty() || dirs_.back().path != dir) dirs_.push_back({std::move(dir), folder});
        const auto name = path.filename().native();
        files_.push_back({static_cast<std::uint32_t>(dirs_.size() - 1), names_.size(),
                          static_cast<std::uint32_t>(name.size()), facts.length, facts.mtime_ns});
        names_ += name;
    }

    struct Dir {
        fs::path path;
        std::string folder;
    };
    struct File {
        std::uint32_t dir;
        std::size_t name_at;
        std::uint32_t name_length;
        std::uint64_t length;
        std::int64_t mtime_ns;
    };
    std::vector<Dir> dirs_;
    std::vector<File> files_;
    fs::path::string_type names_;
};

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

    std::shared_ptr<PassFiles> files;
    try {
        files = app->runtime().spawn_blocking([root, computer] { return PassFiles::walk(root, computer); }).get();
    } catch (...) {
        files.reset();
    }
    const std::size_t count = files ? files->size() : 0;
    sync::print_line(fmt::format("ARCHIVOS A SUBIR: {}", count));
    if (!files) return;

    // The lines of a pass over unchanged files (one "SKIP (cached): {}" each)
    // go out in a few writes.
    sync::LineBatch batch;
    files->each([&](const fs::path& path, const std::string& folder, const platform::FileFacts& facts) {
        (void)sync::upload_synced_file(*token, base_url, folder, path, *app, settings, &facts);
    });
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

#include "shell/sync_loop.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "config/service.hpp"
#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "shell/shell.hpp"
#include "net/http.hpp"
#include "sync/log.hpp"
#include "sync/store.hpp"
#include "sync/text.hpp"
#include "sync/walk.hpp"
#include "platform/file_id.hpp"
#include "base/sys.hpp"

namespace korvo::shell {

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
// and service folder once, each file's name in shared text blocks, and the
// attributes the walk read; stored in blocks so that growing never copies
// the whole. A pass over many files holds little more than their names and
// reads each file's attributes once.
class PassFiles {
public:
    static PassFiles walk(const fs::path& root, const std::string& computer) {
        PassFiles files;
        sync::walk_local_files(root, computer,
                               [&](const fs::path& dir, const fs::path::string_type& name, const std::string& folder,
                                   const platform::FileStat& facts) { files.add(dir, name, folder, facts); });
        return files;
    }

    std::size_t size() const { return count_; }

    template <class F>
    void each(F&& f) const {
        std::size_t next_dir = 0;
        const Dir* dir = nullptr;
        for (std::size_t i = 0; i < count_; ++i) {
            while (next_dir < dirs_.size() && dirs_[next_dir].first_file == i) dir = &dirs_[next_dir++];
            const File& file = files_[i / block][i % block];
            const auto& names = names_[file.names_block];
            f(dir->path, std::basic_string_view(names.data() + file.name_at, file.name_length), dir->folder, file);
        }
    }

    struct File {
        std::uint64_t length;
        std::int64_t mtime_ns;
        std::uint32_t names_block;
        std::uint32_t name_at;
        std::uint32_t name_length;
    };

private:
    static constexpr std::size_t block = 4096;
    static constexpr std::size_t names_block_bytes = 256 * 1024;

    void add(const fs::path& dir, const fs::path::string_type& name, const std::string& folder,
             const platform::FileStat& facts) {
        if (dirs_.empty() || dirs_.back().path.native() != dir.native()) dirs_.push_back({dir, folder, count_});
        if (names_.empty() || names_.back().size() + name.size() > names_.back().capacity()) {
            names_.emplace_back();
            names_.back().reserve(std::max(names_block_bytes, name.size()));
        }
        if (count_ % block == 0) {
            files_.emplace_back();
            files_.back().reserve(block);
        }
        files_.back().push_back({facts.length, facts.mtime_ns, static_cast<std::uint32_t>(names_.size() - 1),
                                 static_cast<std::uint32_t>(names_.back().size()),
                                 static_cast<std::uint32_t>(name.size())});
        names_.back() += name;
        ++count_;
    }

    struct Dir {
        fs::path path;
        std::string folder;
        std::size_t first_file;
    };
    std::vector<Dir> dirs_;
    std::vector<std::vector<File>> files_;
    std::vector<fs::path::string_type> names_;
    std::size_t count_ = 0;
};

}  // namespace

void run_sync_pass(const fw::AppHandle& app, const sync::UploadSettings& settings) {
    auto token = config::saved_token(*app);
    auto folder = fw::store_text(*app, config::sync_store_file, "sync_folder");
    sync::print_line(fmt::format("SYNC LOOP token={} folder={}", token.has_value(), folder.has_value()));
    if (!token || !folder || folder->empty() || *folder == "skipped") return;

    // The stored text is UTF-8 on every system ("Documentos/Año" on Windows too).
    const fs::path root = base::sys::utf8_path(*folder);
    std::error_code ec;
    auto st = fs::status(root, ec);
    if (ec || !fs::exists(st)) return;

    const std::string base_url = config::service_base_url(*app);
    const std::string computer = sync::computer_folder_name(app->platform().host_name());
    request_computer_folder(base_url, *token, computer, settings.client);

    std::optional<PassFiles> files;
    try {
        files = PassFiles::walk(root, computer);
    } catch (...) {
        // A walk that breaks off uploads nothing in this pass.
    }
    const std::size_t count = files ? files->size() : 0;
    sync::print_line(fmt::format("ARCHIVOS A SUBIR: {}", count));
    if (!files) return;

    // The lines of a pass over unchanged files (one "SKIP (cached): {}" each)
    // go out in a few writes, each at most a second after its first line.
    sync::LineBatch batch(app->runtime().timers());
    platform::FileStat facts;
    facts.kind = platform::FileStat::Kind::File;
    files->each([&](const fs::path& dir, auto name, const std::string& folder, const PassFiles::File& file) {
        facts.length = file.length;
        facts.mtime_ns = file.mtime_ns;
        const fs::path::string_type native(name);
        (void)sync::upload_found_file(*token, base_url, folder, sync::name_text(native), facts,
                                      [&] { return dir / native; }, *app, settings);
    });
}

void run_sync_loop(fw::AppHandle app, const std::function<bool()>& stop) {
    for (;;) {
        app->runtime().sleep_for(std::chrono::seconds(5));
        if (stop && stop()) return;
        try {
            run_sync_pass(app);
        } catch (...) {
            // A pass that breaks off is followed by the next one.
        }
    }
}

}  // namespace korvo::shell

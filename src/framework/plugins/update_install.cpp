// Checking for an update, downloading its package and installing it.
#include "framework/plugins/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "net/http.hpp"
#include "base/sys.hpp"

namespace korvo::fw {

namespace {

// Says, from the reply head, whether the body is wanted.
using HeadCheck = std::function<bool(const net::HttpResponse& head)>;
// Takes a piece of the body; false stops the transfer. Neither may throw:
// they run inside the HTTP library's callbacks.
using BodySink = std::function<bool(const char*, std::size_t)>;

// GET `url` with the updater's headers and answers the reply's status. The
// body goes to `sink` when `wanted` says so. Throws UpdaterError when no
// reply comes or its body breaks off; a body that `wanted` or `sink` stopped
// is not an error.
int fetch(const std::string& url, const net::ClientOptions& options, const std::string& accept,
          const std::string& user_agent, const HeadCheck& wanted, const BodySink& sink) {
    net::HttpClient client(options);
    net::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", accept}, {"User-Agent", user_agent}};
    bool take_body = true;
    bool stopped = false;
    net::HttpClient::StreamHooks hooks;
    hooks.on_head = [&](const net::HttpResponse& head) { take_body = wanted(head); };
    hooks.sink = [&](const char* p, std::size_t n) {
        if (take_body && sink(p, n)) return true;
        stopped = true;
        return false;
    };
    auto reply = client.send_streaming(request, hooks);
    if (!reply.has_reply()) {
        if (reply.error()->kind == net::HttpError::Kind::Redirect)
            throw UpdaterError(fmt::format("error following redirect for url ({})", display_url(url)));
        throw UpdaterError(fmt::format("error sending request for url ({})", display_url(url)));
    }
    if (reply.error() && !stopped)
        throw UpdaterError(fmt::format("error reading the response body from url ({})", display_url(url)));
    return reply->status;
}

bool success(int status) { return status >= 200 && status <= 299; }

std::string mib_text(std::uint64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// A manifest is a few hundred bytes; a reply beyond this is not one.
constexpr std::size_t max_manifest_bytes = 1 << 20;

}  // namespace

std::optional<Update> Updater::check() const {
    net::ClientOptions o;
    o.total_timeout = settings_.check_timeout;
    o.connect_timeout = std::min(settings_.connect_timeout, settings_.check_timeout);
    std::optional<UpdaterError> last;
    for (const auto& endpoint : settings_.endpoints) {
        try {
            log().debug("checking for an update at {}", display_url(endpoint));
            std::string body;
            bool too_large = false;
            int status = fetch(
                endpoint, o, "application/json", settings_.user_agent,
                [](const net::HttpResponse& head) { return head.success() && head.status != 204; },
                [&](const char* p, std::size_t n) {
                    if (body.size() + n > max_manifest_bytes) return !(too_large = true);
                    body.append(p, n);
                    return true;
                });
            if (status == 204) return std::nullopt;
            if (!success(status))
                throw UpdaterError(
                    fmt::format("the update endpoint answered with status: {}", net::status_text(status)));
            if (too_large)
                throw UpdaterError("the updater response is larger than " + mib_text(max_manifest_bytes));
            return read_update_manifest(body, settings_.current_version, settings_.targets);
        } catch (const UpdaterError& e) {
            last = e;  // a failed check is the caller's to report, or not
        }
    }
    if (last) throw *last;
    throw UpdaterError("no update endpoint is configured");
}

namespace {

// The downloaded package's file: removed unless it was handed on.
struct PackageFile {
    std::filesystem::path path;
    base::sys::File file;
    bool kept = false;
    ~PackageFile() {
        file = base::sys::File();
        std::error_code ec;
        if (!kept && !path.empty()) std::filesystem::remove(path, ec);
    }
};

}  // namespace

void Updater::download_to(const Update& update, base::sys::File& out, std::uint64_t max_bytes,
                          const ChunkCallback& on_chunk, const FinishCallback& on_finish) const {
    net::ClientOptions o;
    o.connect_timeout = settings_.connect_timeout;
    o.low_speed_bytes = settings_.low_speed_bytes;
    o.low_speed_time = settings_.low_speed_time;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    bool too_large = false;
    std::optional<std::string> failure;  // of the file or a callback
    int status = fetch(
        update.download_url, o, "application/octet-stream", settings_.user_agent,
        [&](const net::HttpResponse& head) {
            if (!head.success()) return false;  // the body of a refusal is not read
            if (auto length = head.header("content-length")) {
                total = std::strtoull(length->c_str(), nullptr, 10);
                if (*total > max_bytes) return !(too_large = true);
            }
            return true;
        },
        [&](const char* p, std::size_t n) {
            if (received + n > max_bytes) return !(too_large = true);
            try {
                out.write_all(p, n);
                received += n;
                if (on_chunk) on_chunk(n, total);
                return true;
            } catch (const std::exception& e) {
                failure = e.what();
                return false;
            }
        });
    if (!success(status))
        throw UpdaterError(fmt::format("`Download request failed with status: {}`", net::status_text(status)));
    if (too_large) throw UpdaterError("the update package is larger than " + mib_text(max_bytes));
    if (failure) throw UpdaterError(*failure);
    if (on_finish) on_finish();
}

void Updater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                   const FinishCallback& on_finish) const {
    // A signature that can never verify costs no download.
    UpdateSignature signature = parse_update_signature(update.signature);
    std::uint64_t max_bytes = settings_.max_package_bytes;
    if (!signature.prehashed) max_bytes = std::min(max_bytes, legacy_signature_max_bytes);
    PackageFile package;
    try {
        std::filesystem::path program = app_->program_path();
        std::filesystem::path folder = app_->platform().update_package_folder(program);
        std::string stem = "." + base::sys::utf8_text(program.filename()) + ".update-";
        package.file = base::sys::File::create_unique(folder, stem, package.path);
        download_to(update, package.file, max_bytes, on_chunk, on_finish);
        package.file.sync();
        package.file.close();
    } catch (const UpdaterError&) {
        throw;
    } catch (const std::exception& e) {
        throw UpdaterError(e.what());
    }
    try {
        if (base::sys::File::open_read(package.path).size() == 0)
            throw UpdaterError("the update package is empty");
        // The program file is touched only once the package has verified.
        verify_update_file(settings_.pubkey, package.path, signature);
    } catch (const UpdaterError&) {
        throw;
    } catch (const std::exception& e) {
        throw UpdaterError(e.what());
    }
    platform::Platform::UpdateInstall outcome;
    try {
        outcome = app_->platform().install_update(package.path, app_->program_path());
        package.kept = true;
    } catch (const std::exception& e) {
        throw UpdaterError(e.what());
    }
    log().info("update {} installed", update.version);
    if (outcome == platform::Platform::UpdateInstall::InstallerStarted) app_->exit_process(0);
}

}  // namespace korvo::fw

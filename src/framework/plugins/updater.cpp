#include "framework/plugins/updater.hpp"
#include "base/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cctype>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "base/sys.hpp"

namespace korvo::fw {

namespace {

// ---------------------------------------------------------------------------
// minisign texts

std::string base64_decode(std::string_view text, const char* what) {
    auto out = base::base64_decode(text);
    if (!out) throw UpdaterError(fmt::format("{} is not valid base64", what));
    return *out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// minisign writes key ids as the 8 bytes read as a little-endian number.
std::string key_id_text(const unsigned char* id) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | id[i];
    return fmt::format("{:X}", v);
}

void ensure_sodium() {
    if (sodium_init() < 0) throw UpdaterError("the signature library cannot be initialised");
}

// ---------------------------------------------------------------------------
// RFC 3339

bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// ---------------------------------------------------------------------------
// HTTP

// An address as it may appear in a message or log line: without its query
// or fragment, which can carry credentials (presigned addresses).
std::string display_url(const std::string& url) {
    auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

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
    net::HttpResponse reply;
    try {
        reply = client.send_streaming(request, hooks);
    } catch (const net::HttpError& e) {
        if (e.kind == net::HttpError::Kind::Redirect)
            throw UpdaterError(fmt::format("error following redirect for url ({})", display_url(url)));
        throw UpdaterError(fmt::format("error sending request for url ({})", display_url(url)));
    }
    if (reply.body_error && !stopped)
        throw UpdaterError(fmt::format("error reading the response body from url ({})", display_url(url)));
    return reply.status;
}

bool success(int status) { return status >= 200 && status <= 299; }

std::string mib_text(std::uint64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// A manifest is a few hundred bytes; a reply beyond this is not one.
constexpr std::size_t max_manifest_bytes = 1 << 20;

bool http_address(const std::string& text) {
    auto u = net::try_parse_url(text);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

}  // namespace

// ---------------------------------------------------------------------------

UpdatePublicKey parse_update_public_key(std::string_view base64_text) {
    ensure_sodium();
    std::string file = base64_decode(base64_text, "the updater's public key");
    auto lines = text_lines(file);
    if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:"))
        throw UpdaterError("the updater's public key is not a minisign public key");
    std::string raw = base64_decode(lines[1], "the updater's public key");
    if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
        throw UpdaterError("the updater's public key is not a minisign Ed25519 public key");
    UpdatePublicKey key;
    std::copy_n(reinterpret_cast<const unsigned char*>(raw.data()) + 2, 8, key.key_id.begin());
    std::copy_n(reinterpret_cast<const unsigned char*>(raw.data()) + 10, 32, key.key.begin());
    return key;
}

UpdateSignature parse_update_signature(std::string_view signature_base64) {
    ensure_sodium();
    std::string file = base64_decode(signature_base64, "the update signature");
    auto lines = text_lines(file);
    if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
        throw UpdaterError("the update signature is not a minisign signature");
    std::string sig = base64_decode(lines[1], "the update signature");
    std::string global = base64_decode(lines[3], "the update signature's trusted comment signature");
    if (sig.size() != 74 || global.size() != crypto_sign_BYTES)
        throw UpdaterError("the update signature is not a minisign signature");
    UpdateSignature out;
    if (sig[0] == 'E' && sig[1] == 'D') out.prehashed = true;
    else if (sig[0] == 'E' && sig[1] == 'd') out.prehashed = false;
    else throw UpdaterError("the update signature uses an unsupported algorithm");
    std::copy_n(reinterpret_cast<const unsigned char*>(sig.data()) + 2, 8, out.key_id.begin());
    std::copy_n(reinterpret_cast<const unsigned char*>(sig.data()) + 10, crypto_sign_BYTES, out.signature.begin());
    std::copy_n(reinterpret_cast<const unsigned char*>(global.data()), crypto_sign_BYTES, out.comment_signature.begin());
    out.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
    return out;
}

namespace {

void check_key_id(const UpdatePublicKey& key, const UpdateSignature& sig) {
    if (sig.key_id != key.key_id)
        throw UpdaterError(fmt::format("the update was signed with the key {}, not with the updater's key {}",
                                       key_id_text(sig.key_id.data()), key_id_text(key.key_id.data())));
}

// The signature over the signature and the trusted comment.
void check_trusted_comment(const UpdatePublicKey& key, const UpdateSignature& sig) {
    std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_part.append(sig.trusted_comment);
    if (crypto_sign_verify_detached(sig.comment_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        throw UpdaterError("the update signature's trusted comment does not verify");
}

void check_signed(const UpdatePublicKey& key, const UpdateSignature& sig, const unsigned char* message,
                  std::size_t length) {
    if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
        throw UpdaterError("the update package's signature does not verify");
}

}  // namespace

void verify_update_signature(const UpdatePublicKey& key, std::string_view data, std::string_view signature_base64) {
    UpdateSignature sig = parse_update_signature(signature_base64);
    check_key_id(key, sig);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (sig.prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        check_signed(key, sig, hash, sizeof hash);
    } else {
        check_signed(key, sig, bytes, data.size());
    }
    check_trusted_comment(key, sig);
}

void verify_update_file(const UpdatePublicKey& key, const std::filesystem::path& file, const UpdateSignature& sig) {
    ensure_sodium();
    check_key_id(key, sig);
    base::sys::File in = base::sys::File::open_read(file);
    const std::uint64_t size = in.size();
    if (!sig.prehashed) {
        // Ed25519 over the bytes themselves needs them all at once.
        if (size > legacy_signature_max_bytes)
            throw UpdaterError("the update package is too large for a signature that is not prehashed");
        std::string data(static_cast<std::size_t>(size), '\0');
        for (std::size_t at = 0; at < data.size();) {
            std::size_t got = in.read_at(at, data.data() + at, data.size() - at);
            if (got == 0) throw UpdaterError("the update package changed while it was verified");
            at += got;
        }
        check_signed(key, sig, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    } else {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buf(1 << 20);
        std::uint64_t at = 0;
        for (std::size_t got; (got = in.read_at(at, buf.data(), buf.size())) > 0; at += got)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), got);
        if (at != size) throw UpdaterError("the update package changed while it was verified");
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, hash, sizeof hash);
        check_signed(key, sig, hash, sizeof hash);
    }
    check_trusted_comment(key, sig);
}

bool is_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return false;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    std::size_t i = 19;
    if (s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start) return false;
    }
    if (i >= s.size()) return false;
    if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
    if (s[i] != '+' && s[i] != '-') return false;
    int oh, om;
    return i + 6 == s.size() && digits(s, i + 1, 2, oh) && s[i + 3] == ':' && digits(s, i + 4, 2, om) && oh <= 23 &&
           om <= 59;
}

std::optional<Update> read_update_manifest(std::string_view body, const SemVer& current,
                                           const std::vector<std::string>& targets) {
    json m = parse_json(body);
    if (m.is_discarded()) throw UpdaterError("the updater response is not JSON");
    if (!m.is_object()) throw UpdaterError("the updater response is not a JSON object");
    auto text_member = [&](const json& obj, const char* key, bool required = false) -> std::optional<std::string> {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return std::nullopt;
        if (!it->is_string())
            throw UpdaterError(fmt::format("the `{}` field of the updater response is not a text", key));
        return it->get<std::string>();
    };

    auto version_text = text_member(m, "version");
    if (!version_text) version_text = text_member(m, "name");
    if (!version_text) throw UpdaterError("the `version` field was not set on the updater response");
    std::string_view v = *version_text;
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    SemVer offered;
    try {
        offered = parse_semver(v);
    } catch (const std::exception& e) {
        throw UpdaterError(fmt::format("the version `{}` of the updater response is not a semantic version: {}",
                                       *version_text, e.what()));
    }

    Update u;
    u.version = offered.text();
    u.current_version = current.text();
    u.notes = text_member(m, "notes");
    u.pub_date = text_member(m, "pub_date");
    if (u.pub_date && !is_rfc3339(*u.pub_date))
        throw UpdaterError(fmt::format(
            "the `pub_date` `{}` of the updater response is not an RFC 3339 date and time", *u.pub_date));

    auto platforms = m.find("platforms");
    if (platforms != m.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            throw UpdaterError("the `platforms` field of the updater response is not an object");
        for (const auto& target : targets) {
            auto entry = platforms->find(target);
            if (entry == platforms->end() || !entry->is_object()) continue;
            auto url = text_member(*entry, "url");
            auto signature = text_member(*entry, "signature");
            if (!url || !signature) continue;
            u.target = target;
            u.download_url = *url;
            u.signature = *signature;
            break;
        }
        if (u.target.empty())
            throw UpdaterError(fmt::format("the platform `{}` was not found on the updater response's `platforms`",
                                           targets.empty() ? std::string() : targets.front()));
    } else {
        auto url = text_member(m, "url");
        if (!url) throw UpdaterError("the `url` field was not set on the updater response");
        auto signature = text_member(m, "signature");
        if (!signature) throw UpdaterError("the `signature` field was not set on the updater response");
        u.download_url = *url;
        u.signature = *signature;
    }
    if (!http_address(u.download_url))
        throw UpdaterError(fmt::format(
            "the package address `{}` of the updater response is not an absolute http(s) address",
            display_url(u.download_url)));
    u.raw = std::move(m);
    if (compare_semver(offered, current) <= 0) return std::nullopt;
    return u;
}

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

Updater UpdaterPlugin::updater() const {
    if (!app_) throw UpdaterError("the updater plug-in is not initialised");
    const auto& plugins = app_->context().configuration.plugins;
    auto it = plugins.find("updater");
    if (it == plugins.end() || !it->second.is_object()) throw UpdaterError("the updater is not configured");
    const json& cfg = it->second;
    if (cfg.contains("active") && !cfg.value("active", false)) throw UpdaterError("the updater is not active");
    UpdaterSettings s;
    if (!cfg.contains("endpoints") || !cfg["endpoints"].is_array() || cfg["endpoints"].empty())
        throw UpdaterError("the updater has no endpoint");
    for (const auto& e : cfg["endpoints"]) {
        if (!e.is_string() || !http_address(e.get<std::string>()))
            throw UpdaterError("an updater endpoint is not an absolute http(s) address");
        s.endpoints.push_back(e.get<std::string>());
    }
    if (!cfg.contains("pubkey") || !cfg["pubkey"].is_string() || cfg["pubkey"].get<std::string>().empty())
        throw UpdaterError("the updater has no public key");
    s.pubkey = parse_update_public_key(cfg["pubkey"].get<std::string>());
    s.current_version = app_->package_version();
    s.targets = app_->platform().update_targets();
    s.user_agent = "korvo-desktop-updater/" + s.current_version.text();
    return Updater(*app_, std::move(s));
}

}  // namespace korvo::fw

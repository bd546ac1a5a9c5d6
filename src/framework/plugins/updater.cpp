#include "framework/plugins/updater.hpp"
#include "net/base64.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cctype>
#include <mutex>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace korvo::fw {

namespace {

// ---------------------------------------------------------------------------
// minisign texts

std::string base64_decode(std::string_view text, const char* what) {
    auto out = net::base64_decode(text);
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
// HTTP on libcurl

// An address as it may appear in a message or log line: without its query
// or fragment, which can carry credentials (presigned addresses).
std::string display_url(const std::string& url) {
    auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

struct FetchOptions {
    std::string accept;
    std::string user_agent;
    std::chrono::seconds total_timeout{0};
    std::chrono::seconds connect_timeout{30};
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

struct Fetched {
    long status = 0;
    std::string body;
};

// GET `url`; the body goes to `sink` for 2xx replies and is kept otherwise.
// Throws UpdaterError when the request fails or the body breaks off.
using BodySink = std::function<void(const char*, std::size_t, std::optional<std::uint64_t>)>;

Fetched fetch(const std::string& url, const FetchOptions& o, const BodySink& sink) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* h = curl_easy_init();
    if (!h) throw UpdaterError("the HTTP client cannot be initialised");
    struct State {
        CURL* h;
        Fetched out;
        const BodySink* body_sink;
        bool header_done = false;
        bool success = false;
        std::optional<std::uint64_t> length;
        std::string sink_error;
    } st{h, {}, &sink};
    auto write_cb = +[](char* p, size_t size, size_t n, void* ud) -> size_t {
        auto* s = static_cast<State*>(ud);
        std::size_t len = size * n;
        if (!s->header_done) {
            s->header_done = true;
            curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->out.status);
            s->success = s->out.status >= 200 && s->out.status <= 299;
            curl_off_t cl = -1;
            if (curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
                s->length = static_cast<std::uint64_t>(cl);
        }
        if (!s->success) {
            if (s->out.body.size() < 64 * 1024) s->out.body.append(p, len);
            return len;
        }
        try {
            (*s->body_sink)(p, len, s->length);
        } catch (const std::exception& e) {
            s->sink_error = e.what();
            return 0;
        }
        return len;
    };
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Accept: " + o.accept).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connect_timeout.count()));
    if (o.total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(o.total_timeout.count()));
    if (o.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    CURLcode rc = curl_easy_perform(h);
    if (!st.header_done) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &st.out.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (!st.sink_error.empty()) throw UpdaterError(st.sink_error);
    if (rc != CURLE_OK) {
        if (st.out.status == 0)
            throw UpdaterError(fmt::format("error sending request for url ({}): {}", display_url(url),
                                           curl_easy_strerror(rc)));
        throw UpdaterError(fmt::format("error reading the response body from url ({}): {}", display_url(url),
                                       curl_easy_strerror(rc)));
    }
    return std::move(st.out);
}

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

void verify_update_signature(const UpdatePublicKey& key, std::string_view data, std::string_view signature_base64) {
    ensure_sodium();
    std::string file = base64_decode(signature_base64, "the update signature");
    auto lines = text_lines(file);
    if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
        throw UpdaterError("the update signature is not a minisign signature");
    std::string sig = base64_decode(lines[1], "the update signature");
    std::string global = base64_decode(lines[3], "the update signature's trusted comment signature");
    if (sig.size() != 74 || global.size() != crypto_sign_BYTES)
        throw UpdaterError("the update signature is not a minisign signature");
    bool prehashed;
    if (sig[0] == 'E' && sig[1] == 'D') prehashed = true;
    else if (sig[0] == 'E' && sig[1] == 'd') prehashed = false;
    else throw UpdaterError("the update signature uses an unsupported algorithm");
    const auto* id = reinterpret_cast<const unsigned char*>(sig.data()) + 2;
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data()) + 10;
    if (!std::equal(key.key_id.begin(), key.key_id.end(), id))
        throw UpdaterError(fmt::format("the update was signed with the key {}, not with the updater's key {}",
                                       key_id_text(id), key_id_text(key.key_id.data())));
    int rc;
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                           0);
        rc = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.key.data());
    }
    if (rc != 0) throw UpdaterError("the update package's signature does not verify");
    std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
    std::string signed_part(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
    signed_part.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        throw UpdaterError("the update signature's trusted comment does not verify");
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
    FetchOptions o;
    o.accept = "application/json";
    o.user_agent = settings_.user_agent;
    o.total_timeout = settings_.check_timeout;
    o.connect_timeout = std::min(settings_.connect_timeout, settings_.check_timeout);
    std::optional<UpdaterError> last;
    for (const auto& endpoint : settings_.endpoints) {
        try {
            log().debug("checking for an update at {}", display_url(endpoint));
            std::string body;
            auto r = fetch(endpoint, o, [&](const char* p, std::size_t n, auto) { body.append(p, n); });
            if (r.status == 204) return std::nullopt;
            if (r.status < 200 || r.status > 299)
                throw UpdaterError(fmt::format("the update endpoint answered with status: {}",
                                               net::status_text(static_cast<int>(r.status))));
            return read_update_manifest(body, settings_.current_version, settings_.targets);
        } catch (const UpdaterError& e) {
            last = e;  // a failed check is the caller's to report, or not

        }
    }
    if (last) throw *last;
    throw UpdaterError("no update endpoint is configured");
}

std::string Updater::download(const Update& update, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish) const {
    FetchOptions o;
    o.accept = "application/octet-stream";
    o.user_agent = settings_.user_agent;
    o.connect_timeout = settings_.connect_timeout;
    o.low_speed_bytes = settings_.low_speed_bytes;
    o.low_speed_time = settings_.low_speed_time;
    std::string bytes;
    auto r = fetch(update.download_url, o, [&](const char* p, std::size_t n, std::optional<std::uint64_t> total) {
        bytes.append(p, n);
        if (on_chunk) on_chunk(n, total);
    });
    if (r.status < 200 || r.status > 299)
        throw UpdaterError(
            fmt::format("`Download request failed with status: {}`", net::status_text(static_cast<int>(r.status))));
    if (on_finish) on_finish();
    return bytes;
}

void Updater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                   const FinishCallback& on_finish) const {
    std::string package = download(update, on_chunk, on_finish);
    if (package.empty()) throw UpdaterError("the update package is empty");
    // Nothing is written anywhere before the package has verified.
    verify_update_signature(settings_.pubkey, package, update.signature);
    platform::Platform::UpdateInstall outcome;
    try {
        outcome = app_->platform().install_update(package, app_->program_path());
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

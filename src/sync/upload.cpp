#include "sync/upload.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "sync/log.hpp"
#include "sync/text.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

void UploadCache::remove(const std::string& key) {
    std::lock_guard lk(m_);
    keys_.erase(key);
}

void UploadCache::remove_containing(const std::string& part) {
    std::lock_guard lk(m_);
    std::erase_if(keys_, [&](const std::string& k) { return k.find(part) != std::string::npos; });
}

bool UploadCache::contains(const std::string& key) const {
    std::lock_guard lk(m_);
    return keys_.count(key) != 0;
}

std::vector<std::string> UploadCache::keys() const {
    std::lock_guard lk(m_);
    return {keys_.begin(), keys_.end()};
}

UploadCache& upload_cache() {
    // Made once, safely from many threads; never destroyed, so that uploads
    // still running while the process ends find it.
    static UploadCache* cache = new UploadCache;
    return *cache;
}

std::string upload_key(const std::string& folder_path, const std::string& file_name, std::uint64_t length,
                       std::int64_t mtime_ns) {
    return fmt::format("{}|{}|{}|{}", forward_slashes(folder_path), file_name, length, mtime_ns);
}

namespace {

using Outcome = UploadResult::Outcome;

UploadResult failed(std::string error) { return {Outcome::Failed, std::move(error)}; }

// A reply body as text for a log line: UTF-8 with a byte-order mark dropped;
// the empty text when the body broke off.
std::string reply_text(const net::HttpResponse& r) {
    if (r.body_error) return {};
    std::string_view b = r.body;
    if (b.rfind("\xEF\xBB\xBF", 0) == 0) b.remove_prefix(3);
    return lossy_utf8(b);
}

struct FileFacts {
    std::uint64_t length = 0;
    std::int64_t mtime_ns = 0;
};

// Length and modification time, links followed; the error's text when they
// cannot be read.
std::optional<FileFacts> file_facts(const fs::path& file, std::string& error) {
    std::error_code ec;
    auto length = fs::file_size(file, ec);
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    auto mtime = fs::last_write_time(file, ec);
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    return FileFacts{length, static_cast<std::int64_t>(ns)};
}

}  // namespace

UploadResult upload_synced_file(const std::string& token, const std::string& base_url, const std::string& folder_path,
                                const fs::path& file, fw::App& app, const UploadSettings& settings) {
    UploadCache& cache = settings.cache ? *settings.cache : upload_cache();
    const std::string name = upload_file_name(file);

    std::string error;
    auto facts = file_facts(file, error);
    if (!facts) return failed(error);

    const std::string folder = forward_slashes(folder_path);
    const std::string key = upload_key(folder, name, facts->length, facts->mtime_ns);
    if (!cache.insert_or(key, [&] { print_line("SKIP (cached): " + name); })) return {Outcome::Skipped, {}};

    // From here on the key stays only when the service confirms the upload:
    // every other ending forgets it, so the next pass tries again.
    struct Forget {
        UploadCache& cache;
        const std::string& key;
        bool done = false;
        void now() {
            if (!done) cache.remove(key);
            done = true;
        }
        void keep() { done = true; }
        ~Forget() { now(); }
    } forget{cache, key};

    print_line("UPLOADING (direct to Wasabi): " + name);
    const std::string mime = net::mime_from_path(file);

    try {
        net::HttpClient client(settings.client);

        net::HttpRequest ask;
        ask.method = "POST";
        ask.url = base_url + "/files/upload/request";
        ask.bearer = token;
        ask.body = net::JsonBody{json{{"filename", name}, {"folderPath", folder}, {"mimeType", mime},
                                      {"size", facts->length}}};
        auto reply = client.send(ask);
        if (!reply.success()) {
            forget.now();
            print_line(fmt::format("UPLOAD REQUEST FAILED: {} - {} - {}", name, net::status_text(reply.status),
                                   redact_for_log(reply_text(reply), token)));
            return {Outcome::Refused, {}};
        }
        json answer = reply.json_body();
        if (!(answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>())) {
            forget.now();
            print_line(fmt::format("UPLOAD REQUEST DENIED: {} - {}", name, redact_for_log(answer.dump(), token)));
            return {Outcome::Refused, {}};
        }
        std::string address;
        if (auto it = answer.find("uploadUrl"); it != answer.end() && it->is_string()) address = it->get<std::string>();
        json confirm_data = answer.contains("confirmData") ? answer["confirmData"] : json(nullptr);
        if (address.empty()) {
            forget.now();
            print_line("NO UPLOAD URL: " + name);
            return {Outcome::Refused, {}};
        }

        // The bytes are streamed from disk with the length read at the start;
        // a file that is gone, unreadable or of another length by now fails.
        {
            std::ifstream probe(file, std::ios::binary);
            if (!probe) return failed("cannot open " + path_text(file));
        }
        auto now = file_facts(file, error);
        if (!now) return failed(error);
        if (now->length != facts->length) return failed("the file changed its length during the upload");

        net::HttpRequest put;
        put.method = "PUT";
        put.url = address;
        put.body = net::FileBody{file, facts->length, mime};
        auto stored = client.send(put);
        if (!stored.success()) {
            forget.now();
            print_line(fmt::format("WASABI UPLOAD FAILED: {} status={}", name, net::status_text(stored.status)));
            return {Outcome::Refused, {}};
        }

        net::HttpRequest confirm;
        confirm.method = "POST";
        confirm.url = base_url + "/files/upload/confirm";
        confirm.bearer = token;
        confirm.body = net::JsonBody{confirm_data};
        auto confirmed = client.send(confirm);
        if (!confirmed.success()) {
            forget.now();
            print_line(fmt::format("CONFIRM FAILED: {} status={}", name, net::status_text(confirmed.status)));
            return {Outcome::Refused, {}};
        }
        forget.keep();
    } catch (const std::exception& e) {
        // Transport errors name the address: keep a presigned query out of the text.
        return failed(redact_for_log(e.what(), token));
    }

    try {
        app.emit("sync-file-uploaded", json(name));
        app.emit("korvo-refresh", json(nullptr));
    } catch (...) {
    }
    print_line("UPLOADED (Wasabi direct): " + name);
    return {Outcome::Uploaded, {}};
}

}  // namespace korvo::sync

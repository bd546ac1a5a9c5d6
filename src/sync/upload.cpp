#include "sync/upload.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/sys.hpp"
#include "base/utf8.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;
using base::lossy_utf8;

net::ClientOptions service_call_options() {
    net::ClientOptions o = net::small_reply_options();
    o.max_body_bytes = service_reply_bound;
    o.send_once = true;  // no step of an upload is tried again within the call
    return o;
}

net::ClientOptions storage_put_options() {
    net::ClientOptions o;
    o.low_speed_bytes = 1024;
    o.low_speed_time = std::chrono::seconds(60);
    o.total_timeout = std::chrono::seconds(0);
    o.max_body_bytes = service_reply_bound;
    // A 303 would go on as a GET without the file: its success is no upload.
    o.follow_only_same_method = true;
    o.send_once = true;
    return o;
}

namespace {

using Outcome = UploadResult::Outcome;

UploadResult failed(std::string error) { return {Outcome::Failed, std::move(error)}; }

// A reply body as text for a log line: UTF-8 with a byte-order mark dropped;
// the empty text when the body broke off.
std::string reply_text(const net::HttpResult& r) {
    if (r.error()) return {};
    std::string_view b = r->body;
    if (b.rfind("\xEF\xBB\xBF", 0) == 0) b.remove_prefix(3);
    return lossy_utf8(b);
}

using FileStat = platform::FileStat;

// Length and modification time, links followed, in one attribute read; the
// error's text when they cannot be read or the path is no regular file.
std::optional<FileStat> file_facts(const fs::path& file, std::string& error) {
    auto facts = platform::file_facts(file);
    if (!facts) {
        error = "cannot read the attributes of " + path_text(file);
        return std::nullopt;
    }
    if (facts->kind != FileStat::Kind::File) {
        error = "no longer a regular file: " + path_text(file);
        return std::nullopt;
    }
    return facts;
}

// The upload request's body, compact with its keys in sorted order as the
// JSON writer writes it. Texts of printable ASCII without a quote or a
// backslash go in as they are, so the common body is put together as text;
// any other goes through the JSON writer.
net::RequestBody upload_request_body(const std::string& name, const std::string& folder, const std::string& mime,
                                     std::uint64_t length) {
    auto plain = [](const std::string& text) {
        for (unsigned char c : text)
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
        return true;
    };
    if (!plain(name) || !plain(folder) || !plain(mime))
        return net::JsonBody{json{{"filename", name}, {"folderPath", folder}, {"mimeType", mime}, {"size", length}}};
    std::string text;
    text.reserve(name.size() + folder.size() + mime.size() + 72);
    text.append(R"({"filename":")").append(name);
    text.append(R"(","folderPath":")").append(folder);
    text.append(R"(","mimeType":")").append(mime);
    text.append(R"(","size":)").append(std::to_string(length)).push_back('}');
    return net::BytesBody{std::move(text), "application/json"};
}

void print_failure(const std::string& name, const std::string& why) {
    print_line(fmt::format("UPLOAD FAILED: {} - {}", name, why));
}

void print_not_a_file(const std::string& name) { print_line("SKIP (not a regular file): " + name); }

}  // namespace

UploadResult upload_synced_file(const std::string& token, const std::string& base_url, const std::string& folder_path,
                                const fs::path& file, fw::App& app, const UploadSettings& settings,
                                const platform::FileStat* known) {
    const std::string name = upload_file_name(file);
    std::optional<FileStat> facts;
    if (known) {
        facts = *known;
    } else {
        facts = platform::file_facts(file);
        if (!facts) {
            std::string why = "cannot read the attributes of " + path_text(file);
            print_failure(name, why);
            return failed(std::move(why));
        }
    }
    if (facts->kind != FileStat::Kind::File) {
        print_not_a_file(name);
        return {Outcome::NotAFile, {}};
    }
    return upload_found_file(token, base_url, folder_path, name, *facts, [&] { return file; }, app, settings);
}

UploadResult upload_found_file(const std::string& token, const std::string& base_url, const std::string& folder_path,
                               const std::string& name, const platform::FileStat& found,
                               const std::function<fs::path()>& make_path, fw::App& app, const UploadSettings& settings) {
    UploadCache& cache = settings.cache ? *settings.cache : upload_cache();
    fw::Clock& clock = app.runtime().clock();
    std::string error;
    const std::optional<FileStat> facts = found;

    const std::string folder = folder_path.find('\\') == std::string::npos ? folder_path : forward_slashes(folder_path);
    const std::string key = upload_key(folder, name, facts->length, facts->mtime_ns);
    const std::string waits_key(upload_key_file(key));
    auto result = [&](Outcome outcome, std::string why = {}) {
        UploadResult r{outcome, std::move(why)};
        r.length = facts->length;
        r.mtime_ns = facts->mtime_ns;
        return r;
    };
    if (!cache.may_try(waits_key, facts->length, facts->mtime_ns, clock.now())) return result(Outcome::Waiting);
    if (!cache.insert_or(key, [&] { print_line("SKIP (cached): " + name); })) return result(Outcome::Skipped);
    const fs::path file = make_path();

    // From here on the key stays only when the service confirms the upload:
    // every other ending forgets it, so a later pass tries again, after the
    // wait that the failure earns.
    struct Forget {
        UploadCache& cache;
        const std::string& key;
        const std::string& waits_key;
        const FileStat& failed_facts;
        fw::Clock& clock;
        bool done = false;
        void now() {
            if (done) return;
            done = true;
            cache.remove(key);
            cache.failed(waits_key, failed_facts.length, failed_facts.mtime_ns, clock.now());
        }
        void keep() { done = true; }
        void drop() {  // forgotten without a wait
            done = true;
            cache.remove(key);
        }
        ~Forget() { now(); }
    } forget{cache, key, waits_key, *facts, clock};

    // Every ending but a confirmation or a skip says why in one line.
    auto fail = [&](const std::string& why) {
        std::string quoted = quote_for_log(why, token);
        print_failure(name, quoted);
        return result(Outcome::Failed, std::move(quoted));
    };

    if (settings.before_open) settings.before_open(file);
    // A file that cannot be read costs no request; the PUT sends the file
    // opened here. Only a regular file is opened, and the open never waits
    // (a FIFO put in the file's place): anything else is skipped.
    const std::string mime = net::mime_from_path(file);
    net::FileBody bytes;
    try {
        bytes = net::open_file_body(file, facts->length, mime);
    } catch (const base::sys::OsError& e) {
        if (e.code == base::sys::error_not_regular || e.code == base::sys::error_is_directory) {
            forget.drop();
            print_not_a_file(name);
            return result(Outcome::NotAFile);
        }
        return fail("cannot open " + path_text(file) + ": " + e.what());
    } catch (const std::exception& e) {
        return fail("cannot open " + path_text(file) + ": " + e.what());
    }

    print_line("UPLOADING (direct to Wasabi): " + name);

    try {
        net::HttpClient client(settings.client);

        net::HttpRequest ask;
        ask.method = "POST";
        ask.url = base_url + "/files/upload/request";
        ask.bearer = token;
        ask.body = upload_request_body(name, folder, mime, facts->length);
        // Transport errors name the address: fail() keeps a presigned query out of the text.
        auto reply = client.send(ask);
        if (!reply.has_reply()) return fail(reply.error()->what());
        if (!reply->success()) {
            forget.now();
            print_line(fmt::format("UPLOAD REQUEST FAILED: {} - {} - {}", name, net::status_text(reply->status),
                                   quote_for_log(reply_text(reply), token)));
            return result(Outcome::Refused);
        }
        auto read = reply.json_body();
        if (!read) return fail(std::string("the service's reply cannot be read: ") + read.error->what());
        json answer = std::move(*read.value);
        if (!(answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>())) {
            forget.now();
            print_line(fmt::format("UPLOAD REQUEST DENIED: {} - {}", name, quote_for_log(answer.dump(), token)));
            return result(Outcome::Refused);
        }
        std::string address;
        if (auto it = answer.find("uploadUrl"); it != answer.end() && it->is_string()) address = it->get<std::string>();
        // Taken out of the reply, which is not read again.
        json confirm_data = answer.contains("confirmData") ? std::move(answer["confirmData"]) : json(nullptr);
        if (address.empty()) {
            forget.now();
            print_line("NO UPLOAD URL: " + name);
            return result(Outcome::Refused);
        }

        // The bytes are streamed from disk with the length read at the start;
        // a file that is gone, unreadable or of another length by now fails.
        auto now = file_facts(file, error);
        if (!now) return fail(error);
        if (now->length != facts->length) return fail("the file changed its length during the upload");

#ifdef _WIN32
        // Windows keeps a file deleted while it is open until its last handle
        // closes: a file deleted during the upload request would still go up
        // from the handle opened above, so there the PUT opens it again by name.
        bytes.opened.reset();
#endif
        net::HttpRequest put;
        put.method = "PUT";
        put.url = address;
        put.body = std::move(bytes);
        put.read_body = net::HttpRequest::ReadBody::Never;  // nothing reads it: it is neither kept nor waited for
        net::HttpClient storage(settings.storage);
        auto stored = storage.send(put);
        if (!stored.has_reply()) return fail(stored.error()->what());
        if (!stored->success()) {
            forget.now();
            print_line(fmt::format("WASABI UPLOAD FAILED: {} status={}", name, net::status_text(stored->status)));
            return result(Outcome::Refused);
        }
        // A file rewritten while it went up may have sent a mix of old and
        // new bytes: such an upload is not confirmed.
        // Its change time tells a rewrite whose modification time was put
        // back afterwards.
        auto after = file_facts(file, error);
        if (!after) return fail(error);
        if (after->length != facts->length || after->mtime_ns != facts->mtime_ns || after->ctime_ns != now->ctime_ns) {
            // Counted as a failure of the file as it was; the file as it is
            // now is a change, tried without a wait.
            return fail("the file changed during its upload");
        }

        net::HttpRequest confirm;
        confirm.method = "POST";
        confirm.url = base_url + "/files/upload/confirm";
        confirm.bearer = token;
        confirm.body = net::JsonBody{std::move(confirm_data)};
        confirm.read_body = net::HttpRequest::ReadBody::Never;
        auto confirmed = client.send(confirm);
        if (!confirmed.has_reply()) return fail(confirmed.error()->what());
        if (!confirmed->success()) {
            forget.now();
            print_line(fmt::format("CONFIRM FAILED: {} status={}", name, net::status_text(confirmed->status)));
            return result(Outcome::Refused);
        }
        forget.keep();
        cache.succeeded(waits_key);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    try {
        app.emit("sync-file-uploaded", json(name));
        app.emit("korvo-refresh", json(nullptr));
    } catch (...) {
    }
    print_line("UPLOADED (Wasabi direct): " + name);
    return result(Outcome::Uploaded);
}

}  // namespace korvo::sync

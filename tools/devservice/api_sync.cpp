// The service side of the folder sync: the computer's folder, the upload
// request (handing out presigned-style addresses of the S3-compatible store)
// and the confirmation.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <random>

#include "devservice/devservice.hpp"
#include "net/json.hpp"
#include "net/url.hpp"
#include "base/sys.hpp"

namespace korvo::devservice {

// The object key: the folder path's segments and the file name, each
// percent-encoded as one path segment.
std::string object_address(const std::string& folder_path, const std::string& filename) {
    // The loop splits the folder path on '/' and adds each non-empty segment, encoded, followed by
    // "/". Leading, trailing or doubled slashes add nothing, so "a//b/" gives the same prefix as
    // "a/b". An empty folder path adds nothing, so the key is just the encoded file name.
    std::string out;
    std::size_t start = 0;
    // The test uses "<=" so that the last segment, after the final slash or the whole path when
    // there is none, is still handled.
    while (start <= folder_path.size()) {
        auto end = folder_path.find('/', start);
        if (end == std::string::npos) end = folder_path.size();
        if (end > start) out += net::percent_encode(folder_path.substr(start, end - start)) + "/";
        // When no slash is left, end equals size, so start becomes size + 1 and the loop ends.
        start = end + 1;
    }
    return out + net::percent_encode(filename);
}

namespace {

// One instance is shared by all four routes. Every read and write, including the random draws,
// happens while m is held.
struct SyncState {
    std::mutex m;
    std::map<std::string, json> pending;  // upload id -> the file it names
    std::vector<json> uploaded;           // confirmed files, in order
    std::map<std::string, json> folders;  // path -> folder
    std::mt19937_64 random{std::random_device{}()};

    // Each step takes one low byte of a random draw and writes it as two hex digits, so hex(8)
    // gives 16 characters.
    std::string hex(std::size_t bytes) {
        std::string out;
        for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(random() & 0xFF));
        return out;
    }
};

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Any Authorization header that starts with "Bearer " passes. On failure the 401 reply is already
// written, so callers only return.
bool authorised(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization").rfind("Bearer ", 0) == 0) return true;
    reply(res, 401, {{"ok", false}, {"error", "No autenticado"}});
    return false;
}

// Parsing without exceptions turns malformed input into a discarded value instead of a throw.
// Valid JSON that is not an object still passes here.
std::optional<json> body_of(const httplib::Request& req, httplib::Response& res) {
    auto v = json::parse(req.body, nullptr, false);
    if (v.is_discarded()) {
        reply(res, 400, {{"ok", false}, {"error", "cuerpo JSON no válido"}});
        return std::nullopt;
    }
    return v;
}

// A missing or non-string member comes back as an empty string, so callers treat empty as absent.
std::string text_member(const json& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string amz_date(std::time_t t, const char* format) { return base::sys::utc_time_text(t, format); }

}  // namespace

void add_sync_api(DevService& service) {
    // Each route captures the shared_ptr, so the state outlives this function. The storage URL is
    // copied into the upload route.
    auto state = std::make_shared<SyncState>();
    const std::string storage = service.options().storage_url;

    service.server().Post("/folders/create", [state](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto body = body_of(req, res);
        if (!body) return;
        std::string name = text_member(*body, "name"), parent = text_member(*body, "parentPath");
        // The name must be a single non-empty segment. parentPath is joined as given.
        if (name.empty() || name.find('/') != std::string::npos)
            return reply(res, 400, {{"ok", false}, {"error", "nombre de carpeta no válido"}});
        std::string path = parent.empty() ? name : parent + "/" + name;
        std::lock_guard lk(state->m);
        // The JSON argument, including a new id, is built even when the path already exists. A
        // repeated path keeps its first record and gets 200 instead of 201.
        auto [it, made] = state->folders.try_emplace(path, json{{"id", state->hex(8)}, {"name", name}, {"path", path}});
        reply(res, made ? 201 : 200, {{"ok", true}, {"folder", it->second}});
    });

    service.server().Post("/files/upload/request", [state, storage](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto body = body_of(req, res);
        if (!body) return;
        std::string filename = text_member(*body, "filename"), folder = text_member(*body, "folderPath");
        auto size = body->find("size");
        // size must be an unsigned JSON integer, so negative, fractional or textual sizes are
        // refused.
        if (filename.empty() || filename.find('/') != std::string::npos || size == body->end() ||
            !size->is_number_unsigned())
            return reply(res, 400, {{"ok", false}, {"error", "petición de subida no válida"}});
        // This check comes after validation, so a malformed request still gets 400 when no storage
        // is configured.
        if (storage.empty()) return reply(res, 503, {{"ok", false}, {"error", "almacenamiento no configurado"}});

        std::time_t now = std::time(nullptr);
        std::lock_guard lk(state->m);
        std::string id = state->hex(16);
        // An empty folderPath gives a key that is just the encoded file name.
        std::string key = object_address(folder, filename);
        // Shaped like an S3 presigned PUT; the local store does not check it.
        std::string url = fmt::format(
            "{}/{}?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=S3RVER%2F{}%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date={}&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Signature={}",
            storage, key, amz_date(now, "%Y%m%d"), amz_date(now, "%Y%m%dT%H%M%SZ"), state->hex(32));
        // The same record is stored and returned as confirmData. The client later sends its
        // uploadId to the confirm route.
        json file{{"uploadId", id},
                  {"filename", filename},
                  {"folderPath", folder},
                  {"key", key},
                  {"mimeType", text_member(*body, "mimeType")},
                  {"size", *size}};
        state->pending[id] = file;
        reply(res, 200, {{"ok", true}, {"uploadUrl", url}, {"confirmData", file}});
    });

    service.server().Post("/files/upload/confirm", [state, &service](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto body = body_of(req, res);
        if (!body) return;
        // A non-object body gives an empty id. Pending ids are 32 hex characters, so an empty id
        // ends in 404.
        std::string id = body->is_object() ? text_member(*body, "uploadId") : std::string();
        std::lock_guard lk(state->m);
        auto it = state->pending.find(id);
        if (it == state->pending.end()) return reply(res, 404, {{"ok", false}, {"error", "subida desconocida"}});
        json file = it->second;
        // The entry is removed, so each upload id confirms once and a second confirm gets 404.
        state->pending.erase(it);
        state->uploaded.push_back(file);
        // publish_synced is optional and runs while the lock is held. size was checked as unsigned
        // when the upload was requested.
        if (service.publish_synced)
            service.publish_synced({text_member(file, "folderPath"), text_member(file, "filename"),
                                    text_member(file, "mimeType"), text_member(file, "key"),
                                    file["size"].get<std::uint64_t>()});
        reply(res, 200, {{"ok", true}, {"file", file}});
    });

    service.server().Get("/files/uploaded", [state](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::lock_guard lk(state->m);
        // The files are listed in the order they were confirmed.
        reply(res, 200, {{"ok", true}, {"files", state->uploaded}});
    });
}

}  // namespace korvo::devservice

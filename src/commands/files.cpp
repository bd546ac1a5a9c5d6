// The commands over the service's file store.
#include "commands/commands.hpp"
#include "commands/records.hpp"
#include "config/service.hpp"
#include "config/store_files.hpp"
#include "framework/app.hpp"
#include "framework/fs_scope.hpp"
#include "base/file_writer.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "base/sys.hpp"
#include "sync/text.hpp"

namespace korvo::commands {

namespace {

constexpr const char* not_authenticated = "No autenticado";

// A request to the service with the saved token.
net::HttpRequest service_request(fw::App& app, std::string method, const std::string& path, const std::string& token) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = config::service_base_url(app) + path;
    r.bearer = token;
    return r;
}

// Resolves with the reply's JSON body, whatever its status, or rejects with
// the error that stands in its place.
void answer_with_json(fw::InvokeCall& call, const net::HttpResult& reply) {
    auto body = reply.json_body();
    if (!body) return call.reject(body.error->what());
    call.resolve(*body);
}

void list_files(fw::InvokeCall& call) {
    auto folder = fw::arg_optional_text(call, "folderId");
    auto token = config::saved_token(*call.app);
    if (!token) return call.resolve(FileListResult::failure(not_authenticated).to_json());

    std::string path = "/files/list";
    if (folder) path += "?path=" + net::percent_encode(*folder);
    net::HttpClient client(net::small_reply_options());
    auto request = service_request(*call.app, "GET", path, *token);
    request.read_body = net::HttpRequest::ReadBody::OnSuccess;  // a refusal's body is not read
    auto response = client.send(request);
    if (response.has_reply() && !response->success())
        return call.resolve(FileListResult::failure("Error " + net::status_text(response->status)).to_json());
    auto read = response.json_body();
    if (!read) return call.resolve(FileListResult::failure(read.error->what()).to_json());
    const json& reply = *read;
    json files = reply.is_object() && reply.contains("files") ? reply["files"] : json(nullptr);
    auto list = parse_korvo_file_list(files);
    // An empty folder is an empty list, not a failure.
    if (!list) return call.resolve(FileListResult::failure("Raw: " + json_text(reply)).to_json());
    FileListResult result;
    result.success = true;
    result.files = std::move(*list);
    call.resolve(result.to_json());
}

// Fetches a stored file into `save_path`; the error text when it fails. The
// body goes to a temporary file beside the target, which replaces the target
// only when the whole body has arrived with a 2xx status; on every other road
// the temporary file is gone by the time this returns.
std::optional<std::string> download_to(fw::App& app, const std::string& file_id, const std::string& save_path,
                                       const std::string& token) {
    std::optional<base::AtomicFileWriter> out;
    try {
        // A file for the download folder that is not there yet: the folder
        // is made first, as the desktop's own folder tool would.
        auto downloads = app.folder(platform::Folder::Download);
        auto target = base::sys::utf8_path(save_path).lexically_normal();
        if (downloads && !downloads->empty() && target.parent_path() / "" == downloads->lexically_normal() / "")
            app.made_folder(platform::Folder::Download);
        out.emplace(fw::own_file_path(app, save_path, true));
    } catch (const std::exception& e) {
        return e.what();
    }
    std::optional<std::string> write_error;
    net::HttpClient client;
    auto response = client.send_to(
        service_request(app, "GET", "/api/archivos/" + net::percent_encode(file_id) + "/download", token),
        [&](const char* data, std::size_t n) {
            try {
                out->write(data, n);
                return true;
            } catch (const net::IoError& e) {
                write_error = e.what();
                return false;
            }
        });
    if (!response.has_reply()) return response.error()->what();
    if (write_error) return write_error;
    if (!response->success()) return "Error " + net::status_text(response->status);
    if (response.error()) return response.error()->what();
    try {
        out->commit();
    } catch (const net::IoError& e) {
        return e.what();
    }
    return std::nullopt;
}

void download_file(fw::InvokeCall& call) {
    std::string file_id = fw::arg_text(call, "fileId");
    std::string save_path = path_arg(call, "savePath");
    auto token = config::saved_token(*call.app);
    if (!token) return call.reject(not_authenticated);
    // The page hears of the outcome only once the disk is as it will stay.
    if (auto error = download_to(*call.app, file_id, save_path, *token)) return call.reject(*error);
    call.resolve(json(true));
}

void delete_file(fw::InvokeCall& call) {
    std::string file_id = fw::arg_text(call, "fileId");
    auto token = config::saved_token(*call.app);
    if (!token) return call.reject(not_authenticated);
    net::HttpClient client(net::small_reply_options());
    auto request = service_request(*call.app, "DELETE", "/api/archivos/" + net::percent_encode(file_id), *token);
    request.read_body = net::HttpRequest::ReadBody::Never;  // the status alone answers
    auto response = client.send(request);
    if (!response.has_reply()) return call.reject(response.error()->what());
    call.resolve(json(response->success()));
}

void create_folder(fw::InvokeCall& call) {
    std::string name = path_arg(call, "nombre");
    auto parent = fw::arg_optional_text(call, "parentId");
    auto token = config::saved_token(*call.app);
    if (!token) return call.reject(not_authenticated);
    auto request = service_request(*call.app, "POST", "/api/carpetas", *token);
    request.body = net::JsonBody{json{{"carpeta_padre_id", parent ? json(*parent) : json(nullptr)}, {"nombre", name}}};
    net::HttpClient client(net::small_reply_options());
    answer_with_json(call, client.send(request));
}

void upload_file(fw::InvokeCall& call) {
    std::string local_path = path_arg(call, "localPath");
    auto folder = fw::arg_optional_text(call, "folderId");
    auto token = config::saved_token(*call.app);
    if (!token) return call.reject(not_authenticated);

    std::string name = sync::upload_file_name_of_text(local_path);
    // The file is streamed from disk with the length it has now; a file whose
    // length changes on the way fails the upload. Only a file of the fs
    // scope or one the person picked goes: a script in a page reaches no
    // other file of the user's.
    net::MultipartForm form = net::multipart_form();
    try {
        net::multipart_add_file(form, "file", fw::own_file_path(*call.app, local_path, false), name,
                                net::mime_from_path(name));
    } catch (const std::exception& e) {
        return call.reject(e.what());
    }
    if (folder) net::multipart_add_text(form, "carpeta_id", *folder);
    auto request = service_request(*call.app, "POST", "/api/archivos/upload", *token);
    request.body = std::move(form);
    net::HttpClient client;
    answer_with_json(call, client.send(request));
}

}  // namespace

std::vector<Command> files_commands() {
    return {{"list_files", list_files},
            {"download_file", download_file},
            {"delete_file", delete_file},
            {"create_folder", create_folder},
            {"upload_file", upload_file}};
}

}  // namespace korvo::commands

// Login and file-list replies of the service, as the commands read them.
#include "commands/records.hpp"
#include "harness.hpp"
#include "net/http.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string body(fuzz::text(data, size));
    // A login reply that parses is wrapped as a successful result and serialised, so the result's
    // JSON writer runs too.
    if (auto login = commands::parse_login_response(body)) {
        commands::LoginResult r;
        r.success = true;
        r.token = login->token;
        r.user = login->user;
        (void)r.to_json().dump();
    }
    // A 200 reply carries the input as its body, so json_body reads it as it would read a
    // successful reply.
    net::HttpResponse reply;
    reply.status = 200;
    reply.body = body;
    if (auto read = net::HttpResult(reply).json_body()) {
        const json& v = *read;
        // Only an object's "files" reaches the list reader; any other body passes null, so its
        // refusal path runs.
        json files = v.is_object() && v.contains("files") ? v["files"] : json(nullptr);
        if (auto list = commands::parse_korvo_file_list(files)) {
            commands::FileListResult r;
            r.success = true;
            r.files = std::move(*list);
            (void)r.to_json().dump();
        } else {
            (void)json_text(v);
        }
    }
    return 0;
}

// Login and the token commands.
#include "commands/commands.hpp"
#include "commands/records.hpp"
#include "config/service.hpp"
#include "config/store_files.hpp"
#include "framework/app.hpp"
#include "framework/plugins/store.hpp"
#include "net/http.hpp"

namespace korvo::commands {

namespace {

// Saves the store and swallows a failed save, so the command still answers.
void save_quietly(fw::Store& store) {
    try {
        store.save();
    } catch (const std::exception&) {
        // The values stay in the open store; a later save writes them.
    }
}

// Resolves false only when the auth store cannot be opened; a failed save still resolves true.
void save_token(fw::InvokeCall& call) {
    std::string token = fw::arg_text(call, "token");
    auto store = fw::open_store(*call.app, config::auth_store_file);
    if (!store) return call.resolve(json(false));
    store->set("token", token);
    save_quietly(*store);
    call.resolve(json(true));
}

void get_token(fw::InvokeCall& call) {
    auto token = config::saved_token(*call.app);
    call.resolve(token ? json(*token) : json(nullptr));
}

// Drops the token, the refresh token and the user, and resolves true even when the store cannot be
// opened.
void logout(fw::InvokeCall& call) {
    if (auto store = fw::open_store(*call.app, config::auth_store_file)) {
        store->remove("token");
        store->remove("refresh_token");
        store->remove("user");
        save_quietly(*store);
    }
    call.resolve(json(true));
}

LoginResult run_login(fw::App& app, const std::string& email, const std::string& password) {
    net::HttpClient client(net::small_reply_options());
    net::HttpRequest request;
    request.method = "POST";
    request.url = config::service_base_url(app) + "/auth/login";
    request.body = net::JsonBody{json{{"email", email}, {"password", password}}};
    // A refusal is told by its status alone: its body is not waited for.
    request.read_body = net::HttpRequest::ReadBody::OnSuccess;
    // The checks below run in order. No reply is a network error, and a non-2xx status is reported
    // by its text. An error left beside a successful reply means the body could not be read, and a
    // body that does not parse is reported the same way.
    auto response = client.send(request);
    if (!response.has_reply()) return LoginResult::failure(std::string("Error de red: ") + response.error()->what());
    if (!response->success()) return LoginResult::failure("Status: " + net::status_text(response->status));
    if (response.error()) return LoginResult::failure(net::decode_error_text);
    auto reply = parse_login_response(response->body);
    if (!reply) return LoginResult::failure(net::decode_error_text);

    // The login succeeds even when the store cannot be opened; the token then lives only in the
    // result.
    if (auto store = fw::open_store(app, config::auth_store_file)) {
        store->set("token", reply->token);
        if (reply->refresh_token) store->set("refresh_token", *reply->refresh_token);
        store->set("user", reply->user);
        save_quietly(*store);
    }
    LoginResult result;
    result.success = true;
    result.token = reply->token;
    result.user = reply->user;
    return result;
}

// Argument errors end the call before any request is made. Failures of the login itself resolve
// rather than reject, as a LoginResult that holds the error text.
void login(fw::InvokeCall& call) {
    std::string email = fw::arg_text(call, "email");
    std::string password = fw::arg_text(call, "password");
    call.resolve(run_login(*call.app, email, password).to_json());
}

}  // namespace

// Binds each page command name to its handler.
std::vector<Command> auth_commands() {
    return {{"login", login}, {"logout", logout}, {"save_token", save_token}, {"get_token", get_token}};
}

}  // namespace korvo::commands

#include <cstdio>

#include "framework/log.hpp"
#include "base/sys.hpp"
#include "commands/sync.hpp"
#include "framework/plugins/catalogue.hpp"
#include "shell/shell.hpp"
#include "net/http.hpp"
#include "sync/engine.hpp"

namespace korvo::shell {

std::optional<std::string> handover_target(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--module") continue;
        if (i + 1 >= args.size()) return std::nullopt;
        return "/open-module?name=" + args[i + 1];
    }
    return std::string("/show-panel");
}

bool hand_over(const std::string& target, int port, std::chrono::seconds limit, const PeerUserCheck& owner_of) {
    net::ClientOptions options;
    options.connect_timeout = limit;
    options.total_timeout = limit;  // the whole exchange, however the bytes trickle in
    options.follow_redirects = false;
    net::HttpClient client(options);
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    std::optional<base::sys::PeerUser> owner;  // set once connected
    net::HttpClient::StreamHooks hooks;
    // Only a program of this user may take the start over: another user's
    // could squat the port and receive what the browser hands to it.
    hooks.on_connect = [&](int local_port, int peer_port) {
        owner = owner_of(local_port, peer_port);
        return owner == base::sys::PeerUser::same;
    };
    // The final status line decides; nothing after it is waited for.
    hooks.on_status = [](int status) { return status >= 100 && status <= 199; };
    auto reply = client.send_streaming(request, hooks);
    if (reply.has_reply()) return reply->success();
    if (owner == base::sys::PeerUser::other)
        std::fprintf(stderr, "another user's program holds the port %d; starting as a first instance\n", port);
    else if (owner == base::sys::PeerUser::unknown)
        std::fprintf(stderr, "the user of the program on the port %d cannot be told; starting as a first instance\n",
                     port);
    return false;
}

namespace {

// Runs the configuration constructor on a thread with an 8 MiB stack.
fw::AppContext build_context_on_big_stack(const config::BuiltInSettings& settings) {
    std::optional<fw::AppContext> result;
    std::string error;
    bool ran = base::sys::run_on_big_stack(8 * 1024 * 1024, [&] {
        try {
            result = config::build_app_context(settings);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (!ran) fw::fatal("unable to create thread with 8MiB stack");
    if (!result) {
        std::fprintf(stderr, "failed to create the generated application context: %s\n", error.c_str());
        std::fflush(stderr);
        base::sys::exit_now(101);
    }
    return std::move(*result);
}

}  // namespace

fw::AppHandle build_app(RunOptions& o) {
    auto engine = std::make_shared<sync::SharedEngine>();
    fw::Builder builder(fw::core_plugins());
    fw::add_program_plugins(builder);
    builder.plugin(commands::sync_folders_plugin());
    builder.manage(engine);
    builder.manage(std::make_shared<config::BuiltInSettings>(o.settings));
    builder.setup([](fw::AppHandle app) { setup_app(app); });
    builder.invoke_handler([](fw::InvokeCall& call) { return dispatch_command(call); });
    // The handler is made before the app it serves; it learns the app once built
    // and holds it weakly, so the app's storage goes with the app.
    auto weak = std::make_shared<std::weak_ptr<fw::App>>();
    builder.on_window_event([weak](fw::Window& w, fw::WindowEvent& e) {
        if (auto app = weak->lock()) handle_window_event(*app, w, e);
    });
    if (o.runtime) builder.runtime(o.runtime);
    auto ctx = build_context_on_big_stack(o.settings);
    fw::AppHandle app;
    try {
        app = builder.build(std::move(ctx), o.make_backend(), o.platform);
    } catch (const std::exception& e) {
        fw::fatal(std::string("error while running the application: ") + e.what());
    }
    *weak = app;
    return app;
}

void run(RunOptions o) {
    // Sockets and files the pages and the endpoint hold count against one
    // limit, which the usual soft 1,024 makes short.
    base::sys::raise_descriptor_limit();
    if (auto target = handover_target(o.args)) {
        if (hand_over(*target)) {
            std::fflush(stdout);
            base::sys::exit_now(0);
        }
    }
    fw::logger_init();
    auto app = build_app(o);
    int code = app->run();
    std::fflush(stdout);
    std::fflush(stderr);
    base::sys::exit_now(code);
}

}  // namespace korvo::shell

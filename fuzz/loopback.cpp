// The loopback endpoint's readers: a request head's Host and Origin lines, the
// request checks, routes, query values and the browser-login token.
#include "harness.hpp"
#include "shell/loopback.hpp"
#include "shell/loopback_server.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto head = shell::head_origins(input);
    (void)shell::loopback_request_allowed(head.hosts, head.origins, "http://127.0.0.1:29600", 29513);
    std::string target(fuzz::split_line(input).first);
    (void)shell::route_of(target);
    for (const char* marker : {"name=", "token=", "="})
        if (auto v = shell::query_value(target, marker)) {
            (void)shell::callback_token(*v);
            (void)shell::module_window_row(*v);
        }
    return 0;
}

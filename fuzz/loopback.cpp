// The loopback endpoint's readers: a request head's Host and Origin lines, the
// request checks, routes, query values and the browser-login token.
#include "harness.hpp"
#include "lib/loopback.hpp"
#include "lib/loopback_server.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto head = lib::head_origins(input);
    (void)lib::loopback_request_allowed(head.hosts, head.origins, "http://127.0.0.1:29600", 29513);
    std::string target(fuzz::split_line(input).first);
    (void)lib::route_of(target);
    for (const char* marker : {"name=", "token=", "="})
        if (auto v = lib::query_value(target, marker)) {
            (void)lib::callback_token(*v);
            (void)lib::module_window_row(*v);
        }
    return 0;
}

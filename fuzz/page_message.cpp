// A message a page posts to the bridge, read as the bridge reads it: taken
// apart into key, id and call, the call read as JSON within the nesting bound
// (or refused with its reason), whose fields are then taken by their types
// and copied into the call.
#include "framework/bridge.hpp"
#include "harness.hpp"
#include "net/json.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key = "k";
    auto m = fw::split_page_message(fuzz::text(data, size), key);
    if (!m) return 0;
    auto read = fw::read_call(m->call);
    const json* body = std::get_if<json>(&read);
    if (!body || !body->is_object()) return 0;
    for (const char* field : {"cmd", "bytes", "args"}) {
        auto it = body->find(field);
        if (it == body->end()) continue;
        json copy = *it;
        (void)json_text(copy);
        (void)json_unexpected(copy);
    }
    return 0;
}

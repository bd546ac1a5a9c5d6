// A message a page posts to the bridge, read as the bridge reads it: JSON
// within the nesting bound, whose fields are then taken by their types and
// copied into the call.
#include "harness.hpp"
#include "net/json.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json m = parse_json(fuzz::text(data, size));
    if (!m.is_object()) return 0;
    for (const char* field : {"key", "id", "cmd", "bytes", "args"}) {
        auto it = m.find(field);
        if (it == m.end()) continue;
        json copy = *it;
        (void)json_text(copy);
        (void)json_unexpected(copy);
    }
    return 0;
}

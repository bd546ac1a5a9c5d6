// Outside JSON: the quick reader gives what the full parser gives, value for
// value and kind for kind, or leaves the text to it.
#include <cstdlib>

#include "harness.hpp"
#include "net/json.hpp"

using namespace korvo;

namespace {

bool same(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a.is_discarded() || a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    // A watch that keeps everything takes the full parser's road.
    const json full = parse_json(text, [](int, json::parse_event_t, json&) { return true; });
    if (!same(parse_json(text), full)) std::abort();
    return 0;
}

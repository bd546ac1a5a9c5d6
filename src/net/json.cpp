#include "net/json.hpp"

#include <fmt/format.h>

namespace korvo {

json parse_json(std::string_view text, const json::parser_callback_t& watch) {
    // The parser itself keeps its own stack, so a deep text is read safely;
    // the depth is checked on the way and nothing below the bound is built.
    bool too_deep = false;
    auto bounded = [&](int depth, json::parse_event_t event, json& parsed) {
        if (too_deep) return false;
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= max_json_depth) {
            too_deep = true;
            return false;
        }
        return watch ? watch(depth, event, parsed) : true;
    };
    json v = json::parse(text.begin(), text.end(), bounded, false);
    if (too_deep) return json(json::value_t::discarded);
    return v;
}

std::string json_unexpected(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case json::value_t::string: return fmt::format("string {}", value.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unit value";
    }
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace korvo

#include "net/json.hpp"

#include <fmt/format.h>

namespace korvo {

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

#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvo {

// Generic JSON values keep their keys sorted; records that must keep their
// declared field order are written with ordered_json.
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects taken from outside JSON (store
// files, service replies, the update manifest, page messages). Copying, writing
// and comparing values recurse once per level, so a deeper text is refused
// when it is read rather than crashing the process later.
inline constexpr int max_json_depth = 512;

// Reads JSON text that comes from outside the program. Gives a discarded value
// (is_discarded()) when the text is not JSON or nests deeper than
// max_json_depth. `watch`, when given, sees every parse event as with
// json::parse; returning false from it drops that value as json::parse does.
json parse_json(std::string_view text, const json::parser_callback_t& watch = nullptr);

// How the JSON reader names a value it did not expect, as in
// "invalid type: null, expected a string".
std::string json_unexpected(const json& value);

// Compact JSON text of a value.
std::string json_text(const json& value);

}  // namespace korvo

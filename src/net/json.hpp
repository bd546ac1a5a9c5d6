#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace korvo {

// Generic JSON values keep their keys sorted; records that must keep their
// declared field order are written with ordered_json.
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How the JSON reader names a value it did not expect, as in
// "invalid type: null, expected a string".
std::string json_unexpected(const json& value);

// Compact JSON text of a value.
std::string json_text(const json& value);

}  // namespace korvo

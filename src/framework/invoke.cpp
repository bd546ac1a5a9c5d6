/*
 * Implements the one-time answer to a page call, and the readers that take typed arguments out of
 * a call's JSON arguments. Responder hands at most one answer to its sink, guarded by an atomic
 * flag. If it is destroyed unanswered, it rejects. Every argument reader goes through lookup, and
 * every type or range failure throws ArgError through invalid with the shared invalid-arguments
 * text. Each number that becomes an integer is checked by whole_in_range, which pixels narrows to
 * int.
 */
#include "framework/invoke.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace korvo::fw {

Responder::~Responder() {
    // exchange sets the flag and returns its old value, so the destructor answers only when
    // neither resolve_json nor reject ran first.
    if (!used_.exchange(true)) sink_(false, json(std::string("the call was dropped without an answer")).dump());
}

bool Responder::resolve_json(std::string json_text) {
    // exchange lets the first answer win even across threads; a later answer returns false and
    // never reaches the sink.
    if (used_.exchange(true)) return false;
    sink_(true, std::move(json_text));
    return true;
}

bool Responder::reject(const std::string& error) {
    if (used_.exchange(true)) return false;
    // The replace handler puts the replacement character in place of invalid UTF-8 in the error,
    // instead of letting dump throw.
    sink_(false, json(error).dump(-1, ' ', false, json::error_handler_t::replace));
    return true;
}

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{:04x}", u);
        else out += c;
    }
    return out;
}

namespace {

[[noreturn]] void invalid(const InvokeCall& call, const std::string& key, const std::string& reason) {
    throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason));
}

const json* lookup(const InvokeCall& call, const std::string& key) {
    // A bytes payload has no keys, so any keyed read of it is an argument error rather than a
    // missing key.
    if (call.bytes_payload)
        invalid(call, key,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name,
                            key));
    // Arguments that are not an object act as if every key were missing.
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

void throw_invalid_arg(const InvokeCall& call, const std::string& key, const std::string& reason) {
    invalid(call, key, reason);
}

std::string arg_text(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    // The empty string passes; only the JSON type is checked.
    if (!v->is_string()) invalid(call, key, fmt::format("invalid type: {}, expected a string", json_unexpected(*v)));
    return v->get<std::string>();
}

std::optional<std::string> arg_optional_text(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    // An explicit null and a missing key both give nullopt; any other non-string type still
    // throws.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) invalid(call, key, fmt::format("invalid type: {}, expected a string", json_unexpected(*v)));
    return v->get<std::string>();
}

std::uint64_t arg_unsigned(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    // Integers stored as signed pass when not negative, so 5 is accepted and -1 is refused. A
    // float such as 5.0 is refused because it is not an integer.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
        invalid(call, key, fmt::format("invalid type: {}, expected u64", json_unexpected(*v)));
    return v->get<std::uint64_t>();
}

json arg_value(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    // Missing keys and non-object arguments give JSON null, but a bytes payload still throws in
    // lookup.
    return v ? *v : json();
}

std::optional<bool> arg_optional_bool(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) invalid(call, key, fmt::format("invalid type: {}, expected a boolean", json_unexpected(*v)));
    return v->get<bool>();
}

bool arg_bool(const InvokeCall& call, const std::string& key) {
    auto v = arg_optional_bool(call, key);
    // arg_optional_bool has already refused non-booleans, so only a missing or null value reaches
    // this error, and it is reported as missing.
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    return *v;
}

double arg_number(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    if (!v->is_number()) invalid(call, key, fmt::format("invalid type: {}, expected a number", json_unexpected(*v)));
    // Integers are converted to double, so 64-bit values above 2^53 can lose precision.
    return v->get<double>();
}

std::int64_t whole_in_range(const InvokeCall& call, const std::string& key, const json& value, std::int64_t min,
                            std::int64_t max) {
    auto out_of_range = [&] { invalid(call, key, fmt::format("the number lies outside {} to {}", min, max)); };
    // An unsigned value is checked against max before the cast, so a value above the int64 range
    // cannot wrap to a negative. With max below zero, every unsigned value is out of range.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (max < 0 || u > static_cast<std::uint64_t>(max)) out_of_range();
        std::int64_t v = static_cast<std::int64_t>(u);
        // The lower bound is checked here too: with min 10, the value 3 is out of range.
        if (v < min) out_of_range();
        return v;
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < min || v > max) out_of_range();
        return v;
    }
    if (!value.is_number()) invalid(call, key, fmt::format("invalid type: {}, expected a number", json_unexpected(value)));
    // The fraction is cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(value.get<double>());
    // Compared as doubles before the conversion, which is only defined for
    // what the integer holds (below 2^63); NaN fails every comparison.
    if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max) && d < 0x1p63)) out_of_range();
    auto v = static_cast<std::int64_t>(d);
    if (v < min || v > max) out_of_range();  // a bound the double rounded
    return v;
}

int pixels(const InvokeCall& call, const std::string& key, const json& value) {
    // With the int range, 3000000000 is out of range and 2.5 gives 2.
    return static_cast<int>(
        whole_in_range(call, key, value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int arg_pixels(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    // pixels does the type check, so a string or boolean gets the expected-a-number error.
    return pixels(call, key, *v);
}

std::vector<std::string> arg_text_list(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    if (!v->is_array()) invalid(call, key, fmt::format("invalid type: {}, expected a sequence", json_unexpected(*v)));
    std::vector<std::string> out;
    // Elements are checked in order; the first non-string throws, and no partial list is returned.
    for (const auto& e : *v) {
        if (!e.is_string()) invalid(call, key, fmt::format("invalid type: {}, expected a string", json_unexpected(e)));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// The name goes through shown, so a control character in it cannot cut or garble the message read
// through what().
NotSupported::NotSupported(const InvokeCall& call)
    : std::runtime_error(fmt::format("`{}` is not supported on this platform", shown(call.name))) {}

}  // namespace korvo::fw

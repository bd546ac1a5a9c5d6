#include "framework/invoke.hpp"

#include <fmt/format.h>

namespace korvo::fw {

Responder::~Responder() {
    if (!used_.exchange(true)) sink_(false, json(std::string("the call was dropped without an answer")).dump());
}

bool Responder::resolve_json(const std::string& json_text) {
    if (used_.exchange(true)) return false;
    sink_(true, json_text);
    return true;
}

bool Responder::reject(const std::string& error) {
    if (used_.exchange(true)) return false;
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
    if (call.bytes_payload)
        invalid(call, key,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name,
                            key));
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
    if (!v->is_string()) invalid(call, key, fmt::format("invalid type: {}, expected a string", json_unexpected(*v)));
    return v->get<std::string>();
}

std::optional<std::string> arg_optional_text(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) invalid(call, key, fmt::format("invalid type: {}, expected a string", json_unexpected(*v)));
    return v->get<std::string>();
}

std::uint64_t arg_unsigned(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
        invalid(call, key, fmt::format("invalid type: {}, expected u64", json_unexpected(*v)));
    return v->get<std::uint64_t>();
}

json arg_value(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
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
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    return *v;
}

double arg_number(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    if (!v->is_number()) invalid(call, key, fmt::format("invalid type: {}, expected a number", json_unexpected(*v)));
    return v->get<double>();
}

std::vector<std::string> arg_text_list(const InvokeCall& call, const std::string& key) {
    const json* v = lookup(call, key);
    if (!v) invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
    if (!v->is_array()) invalid(call, key, fmt::format("invalid type: {}, expected a sequence", json_unexpected(*v)));
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) invalid(call, key, fmt::format("invalid type: {}, expected a string", json_unexpected(e)));
        out.push_back(e.get<std::string>());
    }
    return out;
}

NotSupported::NotSupported(const InvokeCall& call)
    : std::runtime_error(fmt::format("`{}` is not supported on this platform", shown(call.name))) {}

}  // namespace korvo::fw

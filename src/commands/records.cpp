/*
 * Reads the service's login reply and file records from JSON and writes results back as ordered
 * JSON for the pages. read_record takes a record either as an object keyed by field name or as a
 * positional array, and hands each value to a callback that checks its type by index.
 * parse_login_response also refuses a repeated top-level field name, and parse_korvo_file_list
 * fails if any element fails. The to_json methods build ordered_json so keys come out in insertion
 * order, with null for each absent optional.
 */
#include "commands/records.hpp"

#include <initializer_list>
#include <iterator>
#include <set>

namespace korvo::commands {

namespace {

// Text or null (absent); anything else fails.
bool optional_text(const json& v, std::optional<std::string>& out) {
    // Null clears the value, so "refreshToken": null leaves the field absent.
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Reads a record of N fields from an object with their keys (other keys
// skipped, the `required` ones present) or from an array of exactly N
// elements in the keys' order: `field(index, value)` takes each one given,
// and false from it refuses the record, as does any other value.
template <std::size_t N, class Field>
bool read_record(const json& v, const char* const (&names)[N], std::initializer_list<std::size_t> required,
                 Field field) {
    if (v.is_object()) {
        // Records which fields were given, so the required ones can be checked after every name
        // has been looked up.
        bool have[N] = {};
        for (std::size_t i = 0; i < N; ++i) {
            auto it = v.find(names[i]);
            if (it == v.end()) continue;
            if (!field(i, *it)) return false;
            have[i] = true;
        }
        for (std::size_t i : required)
            if (!have[i]) return false;
        return true;
    }
    if (v.is_array()) {
        // The array form has no optional fields: all N must be there, so a three-element login
        // array is refused.
        if (v.size() != N) return false;
        for (std::size_t i = 0; i < N; ++i)
            if (!field(i, v[i])) return false;
        return true;
    }
    return false;
}

bool login_field(std::size_t index, const json& v, LoginResponse& r) {
    switch (index) {
        case 0:
            if (v.is_null()) r.ok.reset();
            else if (v.is_boolean()) r.ok = v.get<bool>();
            else return false;
            return true;
        case 1:
            if (!v.is_string()) return false;
            r.token = v.get<std::string>();
            return true;
        case 2: return optional_text(v, r.refresh_token);
        // Index 3, the user, takes any JSON value.
        default: r.user = v; return true;
    }
}

}  // namespace

std::optional<LoginResponse> parse_login_response(std::string_view body) {
    // The generic reader keeps the last of two equal keys; the record refuses
    // them, so the top level's keys are watched while it is read.
    static const char* const names[] = {"ok", "token", "refreshToken", "user"};
    static const std::set<std::string> fields(std::begin(names), std::end(names));
    bool top_object = false, duplicate = false;
    std::set<std::string> seen;
    // Marks the top level as an object at its start, and on each key one level in records the four
    // field names. A repeat of one of them sets duplicate, while other keys may repeat. Returning
    // true keeps every value.
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 0 && event == json::parse_event_t::object_start) top_object = true;
        if (top_object && depth == 1 && event == json::parse_event_t::key) {
            const auto& k = parsed.get_ref<const std::string&>();
            if (fields.count(k) && !seen.insert(k).second) duplicate = true;
        }
        return true;
    };
    json v = parse_json(body, watch);
    // A discarded result or a repeated field name refuses the whole body.
    if (v.is_discarded() || duplicate) return std::nullopt;

    LoginResponse r;
    // Indices 1 and 3 make token and user required in the object form; ok and refreshToken may be
    // left out.
    if (!read_record(v, names, {1, 3}, [&r](std::size_t i, const json& e) { return login_field(i, e, r); }))
        return std::nullopt;
    return r;
}

ordered_json ordered(const json& value) {
    // json keeps object keys sorted, and an ordered copy keeps that order.
    return ordered_json::parse(json_text(value));
}

LoginResult LoginResult::failure(std::string error) {
    LoginResult r;
    r.error = std::move(error);
    return r;
}

ordered_json LoginResult::to_json() const {
    ordered_json o = ordered_json::object();
    // Keys come out in this order, with null for an absent token or error.
    o["success"] = success;
    o["token"] = token ? ordered_json(*token) : ordered_json(nullptr);
    o["user"] = ordered(user);
    o["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    return o;
}

ordered_json KorvoFile::to_json() const {
    auto text = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
    ordered_json o = ordered_json::object();
    o["id"] = ordered(id);
    o["name"] = name;
    o["type"] = text(type);
    // size keeps any JSON value the service sent, not only numbers.
    o["size"] = size ? ordered(*size) : ordered_json(nullptr);
    o["mimeType"] = text(mime_type);
    o["modified"] = text(modified);
    return o;
}

std::optional<KorvoFile> parse_korvo_file(const json& value) {
    KorvoFile f;
    auto field = [&f](std::size_t index, const json& v) {
        switch (index) {
            case 0: f.id = v; return true;
            case 1:
                if (!v.is_string()) return false;
                f.name = v.get<std::string>();
                return true;
            case 2: return optional_text(v, f.type);
            case 3:
                if (v.is_null()) f.size.reset();
                else f.size = v;
                return true;
            case 4: return optional_text(v, f.mime_type);
            default: return optional_text(v, f.modified);
        }
    };
    static const char* const names[] = {"id", "name", "type", "size", "mimeType", "modified"};
    // id and name must be present; id may be any JSON value, while name must be text.
    if (!read_record(value, names, {0, 1}, field)) return std::nullopt;
    return f;
}

std::optional<std::vector<KorvoFile>> parse_korvo_file_list(const json& value) {
    // Anything but an array fails, while an empty array gives an empty list.
    if (!value.is_array()) return std::nullopt;
    std::vector<KorvoFile> out;
    out.reserve(value.size());
    for (const auto& e : value) {
        auto f = parse_korvo_file(e);
        // One bad element fails the whole list rather than being skipped.
        if (!f) return std::nullopt;
        out.push_back(std::move(*f));
    }
    return out;
}

FileListResult FileListResult::failure(std::string error) {
    FileListResult r;
    r.error = std::move(error);
    return r;
}

ordered_json FileListResult::to_json() const {
    ordered_json o = ordered_json::object();
    o["success"] = success;
    ordered_json arr = ordered_json::array();
    // Each file writes its own fields in its to_json order.
    for (const auto& f : files) arr.push_back(f.to_json());
    o["files"] = std::move(arr);
    o["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    return o;
}

}  // namespace korvo::commands

#include "commands/records.hpp"

#include <set>

namespace korvo::commands {

namespace {

// Text or null (absent); anything else fails.
bool optional_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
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
        default: r.user = v; return true;
    }
}

}  // namespace

std::optional<LoginResponse> parse_login_response(std::string_view body) {
    // The generic reader keeps the last of two equal keys; the record refuses
    // them, so the top level's keys are watched while it is read.
    static const std::set<std::string> fields = {"ok", "token", "refreshToken", "user"};
    bool top_object = false, duplicate = false;
    std::set<std::string> seen;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 0 && event == json::parse_event_t::object_start) top_object = true;
        if (top_object && depth == 1 && event == json::parse_event_t::key) {
            const auto& k = parsed.get_ref<const std::string&>();
            if (fields.count(k) && !seen.insert(k).second) duplicate = true;
        }
        return true;
    };
    json v = parse_json(body, watch);
    if (v.is_discarded() || duplicate) return std::nullopt;

    LoginResponse r;
    if (v.is_object()) {
        static const char* names[] = {"ok", "token", "refreshToken", "user"};
        bool have[4] = {};
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = v.find(names[i]);
            if (it == v.end()) continue;
            if (!login_field(i, *it, r)) return std::nullopt;
            have[i] = true;
        }
        if (!have[1] || !have[3]) return std::nullopt;
        return r;
    }
    if (v.is_array()) {
        if (v.size() != 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i)
            if (!login_field(i, v[i], r)) return std::nullopt;
        return r;
    }
    return std::nullopt;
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
    if (value.is_object()) {
        static const char* names[] = {"id", "name", "type", "size", "mimeType", "modified"};
        bool have[6] = {};
        for (std::size_t i = 0; i < 6; ++i) {
            auto it = value.find(names[i]);
            if (it == value.end()) continue;
            if (!field(i, *it)) return std::nullopt;
            have[i] = true;
        }
        if (!have[0] || !have[1]) return std::nullopt;
        return f;
    }
    if (value.is_array()) {
        if (value.size() != 6) return std::nullopt;
        for (std::size_t i = 0; i < 6; ++i)
            if (!field(i, value[i])) return std::nullopt;
        return f;
    }
    return std::nullopt;
}

std::optional<std::vector<KorvoFile>> parse_korvo_file_list(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<KorvoFile> out;
    out.reserve(value.size());
    for (const auto& e : value) {
        auto f = parse_korvo_file(e);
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
    for (const auto& f : files) arr.push_back(f.to_json());
    o["files"] = std::move(arr);
    o["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    return o;
}

}  // namespace korvo::commands

#include "net/http.hpp"

#include "base/text.hpp"

namespace korvo::net {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (base::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

json HttpResponse::json_body() const {
    if (body_error) throw HttpError(HttpError::Kind::Decode, "error decoding response body");
    json v = parse_json(body);
    if (v.is_discarded()) throw HttpError(HttpError::Kind::Decode, "error decoding response body");
    return v;
}

const std::string& HttpResponse::text() const {
    if (body_error) throw *body_error;
    return body;
}

}  // namespace korvo::net

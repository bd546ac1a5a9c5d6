/*
 * Looks up a reply's headers by name and reads its body as JSON, giving a Decode error for any
 * failed body.
 */
#include "net/http.hpp"

#include "base/text.hpp"

namespace korvo::net {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    // The first header whose name matches wins, so a later duplicate is never returned.
    for (const auto& [k, v] : headers)
        if (base::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

JsonResult HttpResult::json_body() const {
    if (!has_reply_) return {std::nullopt, error_};
    if (!error_) {
        json v = parse_json(reply_.body);
        if (!v.is_discarded()) return {std::move(v), std::nullopt};
    }
    return {std::nullopt, HttpError(HttpError::Kind::Decode, decode_error_text)};
}

}  // namespace korvo::net

/*
 * Parses an updater manifest body into an Update for this platform, or none when it offers nothing
 * newer. read_update_manifest requires a JSON object and takes the version from `version`, or else
 * from `name`. It strips leading 'v' characters, parses the version as a semantic version, then
 * reads `notes` and an RFC 3339 `pub_date`. The package address and signature come from the first
 * of `targets` found usable in `platforms`, or from top-level fields when there is no `platforms`.
 * Every unusable field throws UpdaterError, and the address must pass http_address before the
 * versions are compared.
 */
#include "framework/plugins/manifest.hpp"

#include <fmt/format.h>

#include "framework/plugins/time_stamp.hpp"
#include "net/url.hpp"

namespace korvo::fw {

// An address as it may appear in a message or log line: without its query
// or fragment, which can carry credentials (presigned addresses).
std::string display_url(const std::string& url) {
    auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

bool http_address(const std::string& text) {
    auto u = net::try_parse_url(text);
    // A text the URL parser cannot read, a scheme other than http or https, or an empty host all
    // give false.
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

std::optional<Update> read_update_manifest(std::string_view body, const SemVer& current,
                                           const std::vector<std::string>& targets) {
    json m = parse_json(body);
    if (m.is_discarded()) throw UpdaterError("the updater response is not JSON");
    if (!m.is_object()) throw UpdaterError("the updater response is not a JSON object");
    // A missing or null member reads as none. Any other non-string value throws, so a field such
    // as `"notes": 3` rejects the whole manifest rather than being skipped.
    auto text_member = [&](const json& obj, const char* key, bool required = false) -> std::optional<std::string> {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return std::nullopt;
        if (!it->is_string())
            throw UpdaterError(fmt::format("the `{}` field of the updater response is not a text", key));
        return it->get<std::string>();
    };

    auto version_text = text_member(m, "version");
    if (!version_text) version_text = text_member(m, "name");
    if (!version_text) throw UpdaterError("the `version` field was not set on the updater response");
    std::string_view v = *version_text;
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    SemVer offered;
    try {
        offered = parse_semver(v);
    } catch (const std::exception& e) {
        throw UpdaterError(fmt::format("the version `{}` of the updater response is not a semantic version: {}",
                                       *version_text, e.what()));
    }

    // The offered and current versions are stored in their normal text form, not as they appeared
    // in the body.
    Update u;
    u.version = offered.text();
    u.current_version = current.text();
    u.notes = text_member(m, "notes");
    u.pub_date = text_member(m, "pub_date");
    if (u.pub_date && !is_rfc3339(*u.pub_date))
        throw UpdaterError(fmt::format(
            "the `pub_date` `{}` of the updater response is not an RFC 3339 date and time", *u.pub_date));

    auto platforms = m.find("platforms");
    // A null `platforms` is treated like a missing one and falls through to the top-level `url`
    // and `signature`.
    if (platforms != m.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            throw UpdaterError("the `platforms` field of the updater response is not an object");
        for (const auto& target : targets) {
            auto entry = platforms->find(target);
            // A target whose entry is missing, is not an object, or lacks a url or a signature is
            // passed over for the next target in order.
            if (entry == platforms->end() || !entry->is_object()) continue;
            auto url = text_member(*entry, "url");
            auto signature = text_member(*entry, "signature");
            if (!url || !signature) continue;
            u.target = target;
            u.download_url = *url;
            u.signature = *signature;
            break;
        }
        // The message names only the first target, even when several were tried, and an empty text
        // when `targets` is empty.
        if (u.target.empty())
            throw UpdaterError(fmt::format("the platform `{}` was not found on the updater response's `platforms`",
                                           targets.empty() ? std::string() : targets.front()));
    } else {
        auto url = text_member(m, "url");
        if (!url) throw UpdaterError("the `url` field was not set on the updater response");
        auto signature = text_member(m, "signature");
        if (!signature) throw UpdaterError("the `signature` field was not set on the updater response");
        u.download_url = *url;
        u.signature = *signature;
    }
    if (!http_address(u.download_url))
        throw UpdaterError(fmt::format(
            "the package address `{}` of the updater response is not an absolute http(s) address",
            display_url(u.download_url)));
    u.raw = std::move(m);
    // The comparison comes last, so an equal or older version gives none only after every field
    // has been checked. An equal version counts as not newer.
    if (compare_semver(offered, current) <= 0) return std::nullopt;
    return u;
}

}  // namespace korvo::fw

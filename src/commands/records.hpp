#pragma once
// The records the login and file-store commands exchange with the service and
// the pages, with their decoders and writers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/json.hpp"

namespace korvo::commands {

// The body of an accepted login reply.
struct LoginResponse {
    std::optional<bool> ok;
    std::string token;
    std::optional<std::string> refresh_token;  // "refreshToken"
    json user;
};

// Decodes a login reply body: one object with the four keys (others skipped,
// none of the four twice) or an array of exactly four elements. None when the
// body is not such a record.
std::optional<LoginResponse> parse_login_response(std::string_view body);

// The answer of `login`: "success", "token", "user", "error" in that order.
struct LoginResult {
    bool success = false;
    std::optional<std::string> token;
    json user;  // null when absent
    std::optional<std::string> error;

    static LoginResult failure(std::string error);
    ordered_json to_json() const;
};

// One entry of the service's file listing.
struct KorvoFile {
    json id;
    std::string name;
    std::optional<std::string> type;
    std::optional<json> size;
    std::optional<std::string> mime_type;  // "mimeType"
    std::optional<std::string> modified;

    // "id", "name", "type", "size", "mimeType", "modified"; absent values as null.
    ordered_json to_json() const;
};

// An object with the six keys, or an array of exactly six elements.
std::optional<KorvoFile> parse_korvo_file(const json& value);
// An array of entries; the first that fails fails the whole list.
std::optional<std::vector<KorvoFile>> parse_korvo_file_list(const json& value);

// The answer of `list_files`: "success", "files", "error" in that order.
struct FileListResult {
    bool success = false;
    std::vector<KorvoFile> files;
    std::optional<std::string> error;

    static FileListResult failure(std::string error);
    ordered_json to_json() const;
};

// A generic value as a record field: its objects keep their keys sorted.
ordered_json ordered(const json& value);

}  // namespace korvo::commands

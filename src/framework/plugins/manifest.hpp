#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "framework/plugins/updater_error.hpp"
#include "net/json.hpp"

namespace korvo::fw {

// What a manifest offers for this platform.
struct Update {
    std::string version;          // the offered version, in its normal text form
    std::string current_version;  // the running version
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string target;        // the platform entry used (empty without "platforms")
    std::string download_url;  // absolute http(s) address of the package
    std::string signature;     // base64 of a minisign signature file
    json raw;                  // the whole manifest
};

// Reads a manifest body. None when the offered version is not newer than
// `current`. Throws UpdaterError when the body is not a usable manifest or
// names no entry for any of `targets` (tried in order).
std::optional<Update> read_update_manifest(std::string_view body, const SemVer& current,
                                           const std::vector<std::string>& targets);

// An address as it may appear in a message or log line: without its query
// or fragment, which can carry credentials (presigned addresses).
std::string display_url(const std::string& url);
// Whether the text is an absolute http or https address with a host.
bool http_address(const std::string& text);

}  // namespace korvo::fw

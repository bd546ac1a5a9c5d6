#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "framework/plugin.hpp"
#include "net/json.hpp"
#include "base/sys.hpp"

namespace korvo::fw {

// A failure of the updater; what() is its display text.
struct UpdaterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A minisign public key: the base64 of a minisign public-key file (an
// "untrusted comment:" line, then the base64 of "Ed", the 8-byte key id and
// the 32-byte Ed25519 key).
struct UpdatePublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};
// Throws UpdaterError when the text is not such a key.
UpdatePublicKey parse_update_public_key(std::string_view base64_text);

// Checks `data` against a signature given as the base64 of a minisign
// signature file: the key id must be the key's, the signature (Ed25519 over
// the bytes, or over their BLAKE2b-512 hash for the prehashed form) must
// verify, and so must the global signature over the trusted comment.
// Throws UpdaterError naming what failed.
void verify_update_signature(const UpdatePublicKey& key, std::string_view data, std::string_view signature_base64);

// A minisign signature file, read.
struct UpdateSignature {
    bool prehashed = true;  // over the BLAKE2b-512 hash of the bytes ("ED"), not the bytes ("Ed")
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> comment_signature{};
};
// Throws UpdaterError when the text is not the base64 of such a file.
UpdateSignature parse_update_signature(std::string_view signature_base64);

// A signature over the bytes themselves (minisign's legacy form) is checked
// with the whole package in memory, so it is taken only for packages up to
// this size; minisign signs prehashed unless told otherwise.
inline constexpr std::uint64_t legacy_signature_max_bytes = 64ull << 20;

// verify_update_signature for the bytes of `file`, read piece by piece.
void verify_update_file(const UpdatePublicKey& key, const std::filesystem::path& file, const UpdateSignature& sig);

// An RFC 3339 date and time ("2026-12-16T07:45:00Z", "…+01:00", a fraction
// allowed). Hand-written: no library here parses RFC 3339.
bool is_rfc3339(std::string_view text);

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

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    UpdatePublicKey pubkey;
    SemVer current_version;
    std::vector<std::string> targets;
    std::string user_agent;
    // The check gives up after this long, so a silent service cannot keep the
    // main window hidden.
    std::chrono::seconds check_timeout{30};
    std::chrono::seconds connect_timeout{30};
    // A download that gets fewer than low_speed_bytes a second for
    // low_speed_time has broken off; there is no overall limit.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{60};
    // A package larger than this is refused as soon as its size is known
    // (its announced length, or while it streams in).
    std::uint64_t max_package_bytes = 512ull << 20;
};

// Called for every received piece of the package: its length and the length
// the download announced (if any).
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using FinishCallback = std::function<void()>;

class App;

// One use of the updater: a check, then the download and installation of
// what it found.
class Updater {
public:
    Updater(App& app, UpdaterSettings settings) : app_(&app), settings_(std::move(settings)) {}

    // None when there is no update (status 204, or a version that is not
    // newer). Throws UpdaterError.
    std::optional<Update> check() const;

    // Streams the package to a temporary file in the platform's package
    // folder (beside the program on Linux), verifies the file's signature
    // against the configured key and installs it; the program file is not
    // touched before the package has verified, and a failure removes the
    // temporary file. On Linux the program file is replaced and the call
    // returns: the caller restarts the program. Where the package is an
    // installer, the installer is started and the process ends with exit
    // code 0. Throws UpdaterError.
    void download_and_install(const Update& update, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish) const;

    // The download alone: the package's bytes go to `out`, up to `max_bytes`.
    void download_to(const Update& update, base::sys::File& out, std::uint64_t max_bytes,
                     const ChunkCallback& on_chunk, const FinishCallback& on_finish) const;

    const UpdaterSettings& settings() const { return settings_; }

private:
    App* app_;
    UpdaterSettings settings_;
};

// The updater plug-in ("updater"). Its settings come from the configuration's
// plug-in settings under "updater": "active", "endpoints", "pubkey".
class UpdaterPlugin : public Plugin {
public:
    std::string name() const override { return "updater"; }
    void init(App& app) override { app_ = &app; }

    // An updater built from the configuration. Throws UpdaterError when the
    // settings cannot be used (inactive, no endpoint, a bad address or key).
    Updater updater() const;

private:
    App* app_ = nullptr;
};

}  // namespace korvo::fw

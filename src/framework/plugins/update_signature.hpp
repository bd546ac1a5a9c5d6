#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/plugins/updater_error.hpp"

namespace korvo::fw {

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

}  // namespace korvo::fw

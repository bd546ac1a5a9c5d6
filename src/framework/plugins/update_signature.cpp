/*
 * Reads minisign public keys and signature files, each given as base64 text, and checks update
 * data against them with libsodium. Parsing decodes the outer base64, splits the file into lines,
 * decodes the payload line, checks its length and algorithm tag, and copies fields from fixed
 * offsets. Verification runs in a fixed order: the key id must match, the Ed25519 signature must
 * verify over the bytes or over their BLAKE2b-512 hash, and the global signature must verify over
 * the signature plus the trusted comment. verify_update_signature parses and checks bytes already
 * in memory. verify_update_file takes a parsed signature and reads the file, hashing it in pieces
 * when the signature is prehashed.
 */
#include "framework/plugins/update_signature.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/base64.hpp"
#include "base/sys.hpp"

namespace korvo::fw {

namespace {

// Turns the decoder's empty result into an UpdaterError whose text names `what`, so callers get a
// readable failure and never an empty optional.
std::string base64_decode(std::string_view text, const char* what) {
    auto out = base::base64_decode(text);
    if (!out) throw UpdaterError(fmt::format("{} is not valid base64", what));
    return *out;
}

// Splits on '\n' and drops one trailing '\r' from each line. Empty lines in the middle are kept,
// so line indices stay fixed: "a\r\n\nb\n" gives "a", "", "b". A final newline adds no empty last
// line, because the loop stops once the text is empty.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// minisign writes key ids as the 8 bytes read as a little-endian number.
std::string key_id_text(const unsigned char* id) {
    // Starts from the last byte, so id[0] ends up lowest. Bytes 01 02 … 08 give
    // 0x0807060504030201, printed as "807060504030201": upper case, with no leading zeros.
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | id[i];
    return fmt::format("{:X}", v);
}

void ensure_sodium() {
    // sodium_init returns 1 when the library is already set up, so calling this before every entry
    // point is harmless; only a negative result is a failure.
    if (sodium_init() < 0) throw UpdaterError("the signature library cannot be initialised");
}

}  // namespace

UpdatePublicKey parse_update_public_key(std::string_view base64_text) {
    ensure_sodium();
    std::string file = base64_decode(base64_text, "the updater's public key");
    auto lines = text_lines(file);
    if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:"))
        throw UpdaterError("the updater's public key is not a minisign public key");
    std::string raw = base64_decode(lines[1], "the updater's public key");
    // 42 bytes are the 2-byte "Ed" tag, the 8-byte key id and the 32-byte key, which are copied
    // from offsets 2 and 10.
    if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
        throw UpdaterError("the updater's public key is not a minisign Ed25519 public key");
    UpdatePublicKey key;
    std::copy_n(reinterpret_cast<const unsigned char*>(raw.data()) + 2, 8, key.key_id.begin());
    std::copy_n(reinterpret_cast<const unsigned char*>(raw.data()) + 10, 32, key.key.begin());
    return key;
}

UpdateSignature parse_update_signature(std::string_view signature_base64) {
    ensure_sodium();
    std::string file = base64_decode(signature_base64, "the update signature");
    auto lines = text_lines(file);
    if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
        throw UpdaterError("the update signature is not a minisign signature");
    std::string sig = base64_decode(lines[1], "the update signature");
    std::string global = base64_decode(lines[3], "the update signature's trusted comment signature");
    // 74 bytes are the 2-byte algorithm tag, the 8-byte key id and the 64-byte signature.
    if (sig.size() != 74 || global.size() != crypto_sign_BYTES)
        throw UpdaterError("the update signature is not a minisign signature");
    UpdateSignature out;
    // "ED" marks a signature over the BLAKE2b-512 hash and "Ed" one over the raw bytes; any other
    // tag is refused here, before any key is used.
    if (sig[0] == 'E' && sig[1] == 'D') out.prehashed = true;
    else if (sig[0] == 'E' && sig[1] == 'd') out.prehashed = false;
    else throw UpdaterError("the update signature uses an unsupported algorithm");
    std::copy_n(reinterpret_cast<const unsigned char*>(sig.data()) + 2, 8, out.key_id.begin());
    std::copy_n(reinterpret_cast<const unsigned char*>(sig.data()) + 10, crypto_sign_BYTES, out.signature.begin());
    std::copy_n(reinterpret_cast<const unsigned char*>(global.data()), crypto_sign_BYTES, out.comment_signature.begin());
    // The rest of the line is kept verbatim, since the global signature covers exactly these
    // bytes.
    out.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
    return out;
}

namespace {

// Compared before any cryptographic check, so a package signed with another key fails with a
// message that names both ids, not with a bare verification failure.
void check_key_id(const UpdatePublicKey& key, const UpdateSignature& sig) {
    if (sig.key_id != key.key_id)
        throw UpdaterError(fmt::format("the update was signed with the key {}, not with the updater's key {}",
                                       key_id_text(sig.key_id.data()), key_id_text(key.key_id.data())));
}

// The signature over the signature and the trusted comment.
void check_trusted_comment(const UpdatePublicKey& key, const UpdateSignature& sig) {
    // The signed message is the 64 signature bytes followed by the comment text, so a comment
    // cannot be moved from one signature to another.
    std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_part.append(sig.trusted_comment);
    if (crypto_sign_verify_detached(sig.comment_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        throw UpdaterError("the update signature's trusted comment does not verify");
}

void check_signed(const UpdatePublicKey& key, const UpdateSignature& sig, const unsigned char* message,
                  std::size_t length) {
    // `message` is either the package bytes or their 64-byte hash; a nonzero result from libsodium
    // means the signature does not verify.
    if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
        throw UpdaterError("the update package's signature does not verify");
}

}  // namespace

// The steps run in order (parse, key id, package signature, trusted comment), and the first one
// that fails throws.
void verify_update_signature(const UpdatePublicKey& key, std::string_view data, std::string_view signature_base64) {
    UpdateSignature sig = parse_update_signature(signature_base64);
    check_key_id(key, sig);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (sig.prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        // Unkeyed BLAKE2b with the largest output, 64 bytes, which matches what the file path
        // computes in pieces.
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        check_signed(key, sig, hash, sizeof hash);
    } else {
        check_signed(key, sig, bytes, data.size());
    }
    check_trusted_comment(key, sig);
}

void verify_update_file(const UpdatePublicKey& key, const std::filesystem::path& file, const UpdateSignature& sig) {
    // Called here because this path does not go through a parse function, which would otherwise
    // set up the library.
    ensure_sodium();
    check_key_id(key, sig);
    base::sys::File in = base::sys::File::open_read(file);
    const std::uint64_t size = in.size();
    if (!sig.prehashed) {
        // Ed25519 over the bytes themselves needs them all at once.
        if (size > legacy_signature_max_bytes)
            throw UpdaterError("the update package is too large for a signature that is not prehashed");
        std::string data(static_cast<std::size_t>(size), '\0');
        // read_at may return fewer bytes than asked, so the loop continues until the buffer is
        // full; a read of zero before then means the file shrank after its size was taken.
        for (std::size_t at = 0; at < data.size();) {
            std::size_t got = in.read_at(at, data.data() + at, data.size() - at);
            if (got == 0) throw UpdaterError("the update package changed while it was verified");
            at += got;
        }
        check_signed(key, sig, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    } else {
        crypto_generichash_state state;
        // Same parameters as the one-shot hash (no key, 64-byte output), so streaming gives the
        // same digest.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buf(1 << 20);
        std::uint64_t at = 0;
        // Reads 1 MiB at a time until read_at returns 0; `at` counts the bytes hashed so far.
        for (std::size_t got; (got = in.read_at(at, buf.data(), buf.size())) > 0; at += got)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), got);
        // A total that differs from the size taken at open means the file grew or shrank during
        // hashing, so the hash may not cover the file that will be installed.
        if (at != size) throw UpdaterError("the update package changed while it was verified");
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, hash, sizeof hash);
        check_signed(key, sig, hash, sizeof hash);
    }
    // Checked last, only after the package bytes have verified.
    check_trusted_comment(key, sig);
}

}  // namespace korvo::fw

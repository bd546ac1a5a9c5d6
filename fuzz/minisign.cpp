// The updater's public key and package signatures (base64 of minisign files).
// The first line is tried as a key; the rest as a signature over "data" by a
// fixed key.
#include "framework/plugins/updater.hpp"
#include "harness.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A minisign public key made for these tests (no secret half is kept).
    static const fw::UpdatePublicKey fixed = fw::parse_update_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTlCNjI2QkVEMzg5MDZDQwpSV1RNQm9uVHZpYTI2VEx3NEE4"
        "eGNQQ01wWHJpTjNNRzc1U2g2ZzFXMllNeU02c0orVnZQekZ6Rwo=");
    auto [first, rest] = fuzz::split_line(fuzz::text(data, size));
    try {
        (void)fw::parse_update_public_key(first);
    } catch (const fw::UpdaterError&) {
    }
    try {
        fw::verify_update_signature(fixed, "data", rest);
    } catch (const fw::UpdaterError&) {
    }
    return 0;
}

// The update manifest the service offers.
#include "framework/plugins/updater.hpp"
#include "harness.hpp"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The current version is the product's own 1.0.0.
    static const fw::SemVer current = fw::parse_semver("1.0.0");
    static const std::vector<std::string> targets = {"linux-x86_64", "linux"};
    // Only UpdaterError is caught; any other exception escapes and the fuzzer reports it.
    try {
        if (auto u = fw::read_update_manifest(fuzz::text(data, size), current, targets)) (void)u->raw.dump();
    } catch (const fw::UpdaterError&) {
    }
    return 0;
}

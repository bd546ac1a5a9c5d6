// Installing an update on Linux: the verified package is the new program file.
#include <stdexcept>

#include "platform/platform.hpp"
#include "base/sys.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

const char* arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

}  // namespace

std::vector<std::string> Platform::update_targets() const { return {std::string("linux-") + arch_name()}; }

fs::path Platform::update_package_folder(const fs::path& program) const {
    if (program.empty()) throw std::runtime_error("the program file is unknown");
    return program.parent_path();
}

// The package was written beside the program (same file system, so the
// rename is atomic) and flushed; it is made executable and renamed over the
// program file. A failure leaves the program file as it was.
Platform::UpdateInstall Platform::install_update(const fs::path& package, const fs::path& program) {
    if (program.empty()) throw std::runtime_error("the program file is unknown");
    base::sys::set_path_mode(package, 0755);
    base::sys::replace_file(package, program);
    base::sys::sync_dir(program.parent_path());
    return UpdateInstall::Restart;
}

}  // namespace korvo::platform

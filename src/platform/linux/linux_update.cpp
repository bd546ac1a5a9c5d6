// Installing an update on Linux: the verified package is the new program file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/file_writer.hpp"
#include "platform/platform.hpp"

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

// The package goes to a temporary file beside the program (same file system,
// so the rename is atomic), is flushed, made executable and renamed over the
// program file. A failure at any step removes the temporary file and leaves
// the program file as it was.
Platform::UpdateInstall Platform::install_update(const std::string& package, const fs::path& program) {
    if (program.empty()) throw std::runtime_error("the program file is unknown");
    net::AtomicFileWriter out(program, 0755);
    out.write(package.data(), package.size());
    out.commit();
    return UpdateInstall::Restart;
}

}  // namespace korvo::platform

// Installing an update on Linux: the verified package is the new program file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/platform.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

std::runtime_error os_error(const std::string& what) {
    int e = errno;
    return std::runtime_error(what + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")");
}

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
    std::string tmpl = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw os_error("cannot create a temporary file beside " + program.string());
    auto fail = [&](const std::string& what) {
        auto err = os_error(what);
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw err;
    };
    for (std::size_t off = 0; off < package.size();) {
        ssize_t n = ::write(fd, package.data() + off, package.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + tmpl);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot flush " + tmpl);
    if (::fchmod(fd, 0755) != 0) fail("cannot set the mode of " + tmpl);
    if (::close(fd) != 0) {
        auto err = os_error("cannot close " + tmpl);
        ::unlink(tmpl.c_str());
        throw err;
    }
    if (::rename(tmpl.c_str(), program.c_str()) != 0) {
        auto err = os_error("cannot replace " + program.string());
        ::unlink(tmpl.c_str());
        throw err;
    }
    int dfd = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return UpdateInstall::Restart;
}

}  // namespace korvo::platform

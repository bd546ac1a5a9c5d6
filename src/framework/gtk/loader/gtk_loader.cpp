// Loads the GTK backend module that the build links into this program file.
// Nothing here needs GTK: the module brings its libraries when it is loaded.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "framework/gtk/gtk_backend.hpp"

// The module's bytes, placed in the program by the linker.
extern "C" const char _binary_libkorvo_gtk_backend_so_start[];
extern "C" const char _binary_libkorvo_gtk_backend_so_end[];

namespace korvo::fw::gtk {

namespace {

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The module as a file the dynamic loader can open: an anonymous memory file,
// or, where the system has none, a temporary file removed once loaded.
void* load_module() {
    const char* bytes = _binary_libkorvo_gtk_backend_so_start;
    size_t size = static_cast<size_t>(_binary_libkorvo_gtk_backend_so_end - _binary_libkorvo_gtk_backend_so_start);
    std::string error;
    int fd = ::memfd_create("korvo-gtk-backend", MFD_CLOEXEC);
    if (fd >= 0) {
        void* handle = nullptr;
        if (write_all(fd, bytes, size)) {
            std::string path = "/proc/self/fd/" + std::to_string(fd);
            handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) error = ::dlerror();
        } else {
            error = std::strerror(errno);
        }
        ::close(fd);
        if (handle) return handle;
    }
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/korvo-gtk-backend-XXXXXX";
    fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot load the window backend: " + (error.empty() ? std::strerror(errno) : error));
    void* handle = nullptr;
    if (write_all(fd, bytes, size)) {
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) error = ::dlerror();
    }
    ::close(fd);
    ::unlink(path.c_str());
    if (!handle) throw std::runtime_error("cannot load the window backend: " + error);
    return handle;
}

}  // namespace

std::shared_ptr<Backend> make_backend() {
    // Loaded once and never unloaded: its code runs until the process ends.
    static void* module = load_module();
    auto make = reinterpret_cast<Backend* (*)()>(::dlsym(module, "korvo_gtk_backend_new"));
    if (!make) throw std::runtime_error("cannot load the window backend: no entry point");
    return std::shared_ptr<Backend>(make());
}

}  // namespace korvo::fw::gtk

// Desktop shortcuts on Linux: freedesktop launchers in the desktop folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/linux/desktop_entry.hpp"
#include "platform/platform.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

// Messages read "what: system text (os error N)".
std::runtime_error os_error(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

// Writes a new file whole, or nothing: a temporary file beside it is filled
// and flushed, then linked to the name, which fails when the name is taken.
void write_new_file(const fs::path& file, const std::string& text, mode_t mode) {
    // The temporary file is a hidden sibling in the same folder, as the hard link needs one file
    // system: "Korvo Notas.desktop" gives ".Korvo Notas.desktop.XXXXXX", whose X's mkstemp
    // replaces.
    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw os_error("cannot write in " + file.parent_path().string(), errno);
    // Closes and deletes the temporary file and returns the error for the caller to throw.
    auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return os_error(what, err);
    };
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write cut by a signal is retried; short writes loop until every byte is written.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail("cannot write " + file.string(), errno);
        done += std::size_t(n);
    }
    if (::fchmod(fd, mode) != 0) throw fail("cannot set the mode of " + file.string(), errno);
    if (::fsync(fd) != 0) throw fail("cannot write " + file.string(), errno);
    ::close(fd);
    // link fails with EEXIST when the name is taken, so an existing file is never replaced; errno
    // is saved before unlink can change it.
    int rc = ::link(tmpl.c_str(), file.c_str());
    int err = errno;
    ::unlink(tmpl.c_str());
    if (rc != 0) throw os_error("cannot make " + file.string(), err);
    // Syncing the folder makes the new name last; a failure here is ignored, as the file already
    // exists.
    if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

std::string Platform::autostart_text() const { return "Iniciar con la sesi\u00f3n"; }

std::string Platform::shortcut_file_name(const std::string& label) const { return "Korvo " + label + ".desktop"; }

void Platform::create_shortcut(const ModuleShortcut& s) {
    if (s.file.empty() || !s.file.has_parent_path()) throw std::runtime_error("the desktop folder is unknown");
    if (s.program.empty()) throw std::runtime_error("the program file is unknown");
    using namespace linux_desktop;
    std::vector<std::pair<std::string, std::string>> keys = {
        {"Name", entry_string("Korvo " + s.label)},
        {"Comment", entry_string("Korvo - " + s.label)},
        {"Exec", entry_exec({s.program.string(), "--module", s.module})},
        {"Terminal", "false"},
    };
    if (!s.icon.empty()) keys.emplace_back("Icon", entry_string(s.icon.string()));
    std::string text = application_entry(keys);
    // Mode 0755 marks the launcher executable.
    write_new_file(s.file, text, 0755);
}

}  // namespace korvo::platform

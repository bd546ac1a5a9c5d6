// Installing an update on Windows: the verified package is an NSIS installer,
// written to a fresh folder under the user's temporary folder and started
// silently ("/S": the user has already been told in the update box). The
// caller then ends the process so that the installer can replace the
// program file.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <stdexcept>
#include <string>

#include "platform/platform.hpp"
#include "base/sys.hpp"
#include "platform/windows/win_error.hpp"

namespace korvo::platform {

namespace fs = std::filesystem;

namespace {

const char* arch_name() {
#if defined(_M_ARM64) || defined(__aarch64__)
    return "aarch64";
#elif defined(_M_IX86) || defined(__i386__)
    return "i686";
#else
    return "x86_64";
#endif
}

}  // namespace

std::vector<std::string> Platform::update_targets() const {
    std::string os_arch = std::string("windows-") + arch_name();
    return {os_arch + "-nsis", os_arch};
}

fs::path Platform::update_package_folder(const fs::path&) const { return fs::temp_directory_path(); }

Platform::UpdateInstall Platform::install_update(const fs::path& package, const fs::path&) {
    // An NSIS installer is a Windows executable ("MZ").
    char magic[2] = {};
    if (base::sys::File::open_read(package).read_at(0, magic, 2) != 2 || magic[0] != 'M' || magic[1] != 'Z')
        throw std::runtime_error("the update package is not a Windows installer");
    fs::path installer = base::sys::make_temp_dir("korvo-update-") / L"Korvo-setup.exe";
    base::sys::replace_file(package, installer);
    // ShellExecuteEx, not CreateProcess: the installer asks for elevation.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No system error box: a failure is reported in the update's own box.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = installer.c_str();
    info.lpParameters = L"/S";
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) throw win_error("cannot start the installer");
    return UpdateInstall::InstallerStarted;
}

}  // namespace korvo::platform

#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "framework/plugin.hpp"
#include "framework/plugins/manifest.hpp"
#include "framework/plugins/time_stamp.hpp"
#include "framework/plugins/update_signature.hpp"
#include "framework/plugins/updater_error.hpp"
#include "net/json.hpp"
#include "base/sys.hpp"

namespace korvo::fw {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    UpdatePublicKey pubkey;
    SemVer current_version;
    std::vector<std::string> targets;
    std::string user_agent;
    // The check gives up after this long, so a silent service cannot keep the
    // main window hidden.
    std::chrono::seconds check_timeout{30};
    std::chrono::seconds connect_timeout{30};
    // A download that gets fewer than low_speed_bytes a second for
    // low_speed_time has broken off (the uploads' floor: 1 KiB/s over any
    // 60 s); there is no overall limit.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    // A package larger than this is refused as soon as its size is known
    // (its announced length, or while it streams in).
    std::uint64_t max_package_bytes = 512ull << 20;
};

// Called for every received piece of the package: its length and the length
// the download announced (if any).
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using FinishCallback = std::function<void()>;

class App;

// One use of the updater: a check, then the download and installation of
// what it found.
class Updater {
public:
    Updater(App& app, UpdaterSettings settings) : app_(&app), settings_(std::move(settings)) {}

    // None when there is no update (status 204, or a version that is not
    // newer). Throws UpdaterError.
    std::optional<Update> check() const;

    // Streams the package to a temporary file in the platform's package
    // folder (beside the program on Linux), verifies the file's signature
    // against the configured key and installs it; the program file is not
    // touched before the package has verified, and a failure removes the
    // temporary file. On Linux the program file is replaced and the call
    // returns: the caller restarts the program. Where the package is an
    // installer, the installer is started and the process ends with exit
    // code 0. Throws UpdaterError.
    void download_and_install(const Update& update, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish) const;

    // The download alone: the package's bytes go to `out`, up to `max_bytes`.
    void download_to(const Update& update, base::sys::File& out, std::uint64_t max_bytes,
                     const ChunkCallback& on_chunk, const FinishCallback& on_finish) const;

    const UpdaterSettings& settings() const { return settings_; }

private:
    App* app_;
    UpdaterSettings settings_;
};

// The updater plug-in ("updater"). Its settings come from the configuration's
// plug-in settings under "updater": "active", "endpoints", "pubkey".
// The package download's speed floor: it has broken off when fewer than
// `bytes_per_second` arrive a second for `over`.
struct UpdateSpeedFloor {
    long bytes_per_second = UpdaterSettings{}.low_speed_bytes;
    std::chrono::seconds over = UpdaterSettings{}.low_speed_time;
};

class UpdaterPlugin : public AppBoundPlugin {
public:
    explicit UpdaterPlugin(UpdateSpeedFloor floor = {}) : floor_(floor) {}

    std::string name() const override { return "updater"; }

    // An updater built from the configuration. Throws UpdaterError when the
    // settings cannot be used (inactive, no endpoint, a bad address or key).
    Updater updater() const;

private:
    UpdateSpeedFloor floor_;
};

}  // namespace korvo::fw

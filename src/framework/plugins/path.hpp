#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

class App;

// The folder a base-folder name stands for ("home", "desktop", "download",
// "document", "appData", "appConfig", "cache", "temp"). Throws ArgError for
// an unknown name and std::runtime_error when the system does not know the
// folder.
std::filesystem::path base_folder(App& app, const std::string& name);

// The framework's path commands ("path"): paths are built and taken apart
// by this system's rules; nothing on disk is read or changed.
class PathPlugin : public Plugin {
public:
    std::string name() const override { return "path"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
};

}  // namespace korvo::fw

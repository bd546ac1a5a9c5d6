#pragma once
// The real platform with the user's folders (home, desktop, downloads,
// documents) moved to folders of a test.
#include <filesystem>
#include <map>
#include <memory>

#include "support/platform_fixture.hpp"

namespace korvo::test {

class FoldersPlatform : public ForwardingPlatform {
public:
    explicit FoldersPlatform(std::map<platform::Folder, std::filesystem::path> folders) : folders_(std::move(folders)) {}

    std::optional<std::filesystem::path> folder(platform::Folder f) const override {
        auto it = folders_.find(f);
        if (it == folders_.end()) return std::nullopt;
        return it->second;
    }
    std::filesystem::path desktop_dir() const override {
        return folder(platform::Folder::Desktop).value_or(std::filesystem::path());
    }

private:
    std::map<platform::Folder, std::filesystem::path> folders_;
};

// The real platform with only the user's home folder, the one the fs scope
// covers, in a folder of the test.
inline std::shared_ptr<platform::Platform> home_at(const std::filesystem::path& home) {
    return std::make_shared<FoldersPlatform>(std::map<platform::Folder, std::filesystem::path>{{platform::Folder::Home, home}});
}

}  // namespace korvo::test

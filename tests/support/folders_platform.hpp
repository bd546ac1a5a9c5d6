#pragma once
// The real platform with the user's folders (home, desktop, downloads,
// documents) moved to folders of a test.
#include <filesystem>
#include <map>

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

}  // namespace korvo::test

#pragma once
// The real platform with the user's folders (home, desktop, downloads,
// documents) moved to folders of a test.
#include <filesystem>
#include <map>

#include "platform/platform.hpp"

namespace korvo::test {

class FoldersPlatform : public platform::Platform {
public:
    explicit FoldersPlatform(std::map<platform::Folder, std::filesystem::path> folders)
        : real_(platform::make_platform()), folders_(std::move(folders)) {}

    std::optional<std::filesystem::path> folder(platform::Folder f) const override {
        auto it = folders_.find(f);
        if (it == folders_.end()) return std::nullopt;
        return it->second;
    }
    std::filesystem::path desktop_dir() const override { return folder(platform::Folder::Desktop).value_or(std::filesystem::path()); }
    std::optional<std::filesystem::path> data_dir(const std::string& id) const override { return real_->data_dir(id); }
    std::string host_name() const override { return real_->host_name(); }
    std::filesystem::path exe_path() const override { return real_->exe_path(); }
    bool autostart_enabled(const std::string& n) const override { return real_->autostart_enabled(n); }
    void autostart_enable(const std::string& n, const std::filesystem::path& e, const std::vector<std::string>& a) override {
        real_->autostart_enable(n, e, a);
    }
    void autostart_disable(const std::string& n) override { real_->autostart_disable(n); }
    void spawn_detached(const std::vector<std::string>& argv) override { real_->spawn_detached(argv); }

private:
    std::shared_ptr<platform::Platform> real_;
    std::map<platform::Folder, std::filesystem::path> folders_;
};

}  // namespace korvo::test

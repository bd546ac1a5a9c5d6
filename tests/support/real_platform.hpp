/*
 * Passes each Platform query it overrides straight to a platform built by make_platform(). Tests
 * derive from it and override single answers.
 */
#pragma once
// The real platform, every answer forwarded: tests derive from it to change
// single answers.
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace korvo::test {

class RealPlatform : public platform::Platform {
public:
    std::optional<std::filesystem::path> data_dir(const std::string& id) const override { return real_->data_dir(id); }
    std::filesystem::path desktop_dir() const override { return real_->desktop_dir(); }
    std::optional<std::filesystem::path> folder(platform::Folder f) const override { return real_->folder(f); }
    std::string host_name() const override { return real_->host_name(); }
    std::filesystem::path exe_path() const override { return real_->exe_path(); }
    bool autostart_enabled(const std::string& n) const override { return real_->autostart_enabled(n); }
    void autostart_enable(const std::string& n, const std::filesystem::path& e,
                          const std::vector<std::string>& a) override {
        real_->autostart_enable(n, e, a);
    }
    void autostart_disable(const std::string& n) override { real_->autostart_disable(n); }
    void spawn_detached(const std::vector<std::string>& argv) override { real_->spawn_detached(argv); }
    void open_url(const std::string& url) override { real_->open_url(url); }

private:
    // Private, so a derived class reaches the real answer by calling the base method, for example
    // RealPlatform::host_name().
    std::shared_ptr<platform::Platform> real_ = platform::make_platform();
};

}  // namespace korvo::test

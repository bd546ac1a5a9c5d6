/*
 * Forwards each Platform query it overrides to a platform built by make_platform(). Subclasses
 * override only the answers a test changes. RecordingPlatform stores the addresses passed to
 * open_url instead of opening them.
 */
#pragma once
// The real platform of this machine with single answers changed: derive from
// it and override what the test needs.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace korvo::test {

class ForwardingPlatform : public platform::Platform {
public:
    std::optional<std::filesystem::path> data_dir(const std::string& id) const override { return real_->data_dir(id); }
    std::filesystem::path desktop_dir() const override { return real_->desktop_dir(); }
    std::filesystem::path user_icon_dir() const override { return real_->user_icon_dir(); }
    std::string host_name() const override { return real_->host_name(); }
    std::filesystem::path exe_path() const override { return real_->exe_path(); }
    bool autostart_enabled(const std::string& n) const override { return real_->autostart_enabled(n); }
    void autostart_enable(const std::string& n, const std::filesystem::path& e,
                          const std::vector<std::string>& a) override {
        real_->autostart_enable(n, e, a);
    }
    void autostart_disable(const std::string& n) override { real_->autostart_disable(n); }
    void spawn_detached(const std::vector<std::string>& argv) override { real_->spawn_detached(argv); }
    std::optional<std::filesystem::path> folder(platform::Folder f) const override { return real_->folder(f); }
    void open_url(const std::string& url) override { real_->open_url(url); }

protected:
    // Protected, so a subclass can ask the real platform for answers it only partly changes; each
    // instance builds its own.
    std::shared_ptr<platform::Platform> real_ = platform::make_platform();
};

// The real platform, except that addresses to open are only recorded.
class RecordingPlatform : public ForwardingPlatform {
public:
    void open_url(const std::string& url) override {
        // open_url may be called from threads other than the test's, so the list is guarded.
        std::lock_guard lk(m_);
        opened_.push_back(url);
    }
    // Returns a copy taken under the lock, so the caller can walk it while more addresses arrive.
    std::vector<std::string> opened() const {
        std::lock_guard lk(m_);
        return opened_;
    }

private:
    // Mutable so that the const opened() can lock it.
    mutable std::mutex m_;
    std::vector<std::string> opened_;
};

}  // namespace korvo::test

#pragma once
// Helpers for the folder-sync tests: a platform with another host name and a
// capture of the sync log lines.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "sync/log.hpp"

namespace korvo::test {

// The real platform with another host name.
class NamedHost : public platform::Platform {
public:
    explicit NamedHost(std::string name) : name_(std::move(name)) {}
    std::optional<std::filesystem::path> data_dir(const std::string& id) const override { return real_->data_dir(id); }
    std::filesystem::path desktop_dir() const override { return real_->desktop_dir(); }
    std::string host_name() const override { return name_; }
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

private:
    std::shared_ptr<platform::Platform> real_ = platform::make_platform();
    std::string name_;
};

// The sync log lines written while it lives.
class SyncLines {
public:
    SyncLines() {
        sync::set_line_sink([this](const std::string& l) {
            std::lock_guard lk(m_);
            lines_.push_back(l);
        });
    }
    ~SyncLines() { sync::set_line_sink(nullptr); }
    SyncLines(const SyncLines&) = delete;
    SyncLines& operator=(const SyncLines&) = delete;
    std::vector<std::string> take() {
        std::lock_guard lk(m_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace korvo::test

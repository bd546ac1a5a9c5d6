#pragma once
// Helpers for the folder-sync tests: a platform with another host name and a
// capture of the sync log lines.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/platform_fixture.hpp"
#include "sync/log.hpp"

namespace korvo::test {

// The real platform with another host name.
class NamedHost : public ForwardingPlatform {
public:
    explicit NamedHost(std::string name) : name_(std::move(name)) {}
    std::string host_name() const override { return name_; }

private:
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

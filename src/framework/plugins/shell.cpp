#include "framework/plugins/shell.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "framework/app.hpp"
#include "net/url.hpp"
#include "base/text.hpp"

namespace korvo::fw {

std::optional<std::string> openable_address(const std::string& text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string scheme = text.substr(0, colon);
    scheme = base::ascii_lower(std::move(scheme));
    if (scheme == "mailto") {
        if (colon + 1 == text.size()) return std::nullopt;
        return "mailto:" + text.substr(colon + 1);
    }
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // "//" and a host right after the scheme: the URL parser would read
    // "https:///x" or "https:x" as naming the host "x".
    if (text.compare(colon + 1, 2, "//") != 0 || colon + 3 >= text.size() || text[colon + 3] == '/') return std::nullopt;
    auto url = net::try_parse_url(text);
    if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return url->text;
}

namespace {

// A window's place among the addresses on their way to the system's
// browser: given back when the opener answers, or, should the opener never
// start, when the last hold of it goes.
class OpeningPlace {
public:
    OpeningPlace(std::shared_ptr<std::mutex> m, std::shared_ptr<std::map<std::string, int>> opening, std::string label)
        : m_(std::move(m)), opening_(std::move(opening)), label_(std::move(label)) {}
    OpeningPlace(const OpeningPlace&) = delete;
    OpeningPlace& operator=(const OpeningPlace&) = delete;
    ~OpeningPlace() { release(); }
    void release() {
        if (!std::exchange(held_, false)) return;
        std::lock_guard lk(*m_);
        if (--(*opening_)[label_] <= 0) opening_->erase(label_);
    }

private:
    std::shared_ptr<std::mutex> m_;
    std::shared_ptr<std::map<std::string, int>> opening_;
    std::string label_;
    bool held_ = true;
};

}  // namespace

void ShellPlugin::open(const InvokeCall& call) {
    std::string path = arg_text(call, "path");
    if (auto with = arg_optional_text(call, "with"))
        throw std::runtime_error("opening with a chosen program is not supported");
    auto address = openable_address(path);
    if (!address) throw std::runtime_error("only http, https and mailto addresses can be opened");
    {
        // What is refused as the program's own endpoint goes to no browser and is not counted.
        const bool hands_over = !call.app->is_own_endpoint(*address);
        const auto now = call.app->runtime().clock().now();
        std::lock_guard lk(*m_);
        auto& handed = handed_[call.window_label];
        while (!handed.empty() && now - handed.front() >= std::chrono::minutes(1)) handed.pop_front();
        if (hands_over && handed.size() >= static_cast<std::size_t>(max_hand_overs_per_window_per_minute))
            throw std::runtime_error(fmt::format(
                "this window has handed {} addresses to the system's browser in the last minute, the most it may; "
                "try again in a minute",
                handed.size()));
        int& n = (*opening_)[call.window_label];
        if (n >= max_openings_per_window)
            throw std::runtime_error(fmt::format(
                "this window has {} addresses on their way to the system's browser, the most at once; try again once they have opened",
                n));
        ++n;
        if (hands_over) handed.push_back(now);
    }
    auto place = std::make_shared<OpeningPlace>(m_, opening_, call.window_label);
    auto answered = [call, place](std::optional<std::string> error) {
        place->release();
        if (error) call.reject(*error);
        else call.resolve(json());
    };
    // The opener starts on a task; its answer comes from whoever sees it end.
    call.app->runtime().spawn_page([call, address = *address, answered]() mutable {
        call.app->open_in_browser_async(address, answered);
    });
}

namespace {

// The count of a window's openings is taken at once, so what is past its
// bound is refused at once: the command runs on the main thread.
const CommandHandlers<ShellPlugin> shell_commands = {
    {"open", [](ShellPlugin& p, const InvokeCall& call) { p.open(call); }},
};

}  // namespace

bool ShellPlugin::invoke(const std::string& command, InvokeCall& call) {
    return shell_commands.run(command, *this, call);
}

}  // namespace korvo::fw

#include "framework/plugins/shell.hpp"

#include <fmt/format.h>

#include <cctype>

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

bool ShellPlugin::invoke(const std::string& command, InvokeCall& call) {
    if (command != "open") return false;
    std::string path = arg_text(call, "path");
    if (auto with = arg_optional_text(call, "with"))
        throw std::runtime_error("opening with a chosen program is not supported");
    auto address = openable_address(path);
    if (!address) throw std::runtime_error("only http, https and mailto addresses can be opened");
    {
        std::lock_guard lk(*m_);
        int& n = (*opening_)[call.window_label];
        if (n >= max_openings_per_window)
            throw std::runtime_error(fmt::format(
                "this window has {} addresses on their way to the system's browser, the most at once; try again once they have opened",
                n));
        ++n;
    }
    auto release = [m = m_, opening = opening_, label = call.window_label] {
        std::lock_guard lk(*m);
        if (--(*opening)[label] <= 0) opening->erase(label);
    };
    auto answered = [call, release](std::optional<std::string> error) {
        release();
        if (error) call.reject(*error);
        else call.resolve(json());
    };
    // The opener starts on a task; its answer comes from whoever sees it end.
    try {
        call.app->runtime().spawn_page([call, address = *address, answered]() mutable {
            call.app->open_in_browser_async(address, answered);
        });
    } catch (...) {
        release();
        throw;
    }
    return true;
}

}  // namespace korvo::fw

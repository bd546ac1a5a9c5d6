// What the windows may show and where everything else goes: the service's
// origin only, the program's own page for an unreachable service, the
// system's browser for other web addresses (never the program's loopback
// endpoint), and the download folder for the service's downloads.
#include <future>
#include <utility>

#include "base/sys.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "net/url.hpp"

extern const char unreachable_html[];

namespace korvo::fw {

bool App::may_load(const std::string& url) {
    // The service's own origin, and about:blank, which holds no one's content.
    if (url == "about:blank") return true;
    auto page = net::try_parse_url(url);
    const auto& fl = ctx_.configuration.build.frontend_location;
    return page && fl && page->origin() == fl->origin();
}

std::string App::unreachable_page(const std::string& url) {
    auto page = net::try_parse_url(url);
    if (!page || (page->scheme != "http" && page->scheme != "https") || !may_load(url)) return {};
    // The address it shows leaves out the query, which may hold a token.
    std::string shown = page->origin() + page->path, text;
    for (char c : shown) {
        switch (c) {
            case '&': text += "&amp;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            case '"': text += "&quot;"; break;
            default: text += c;
        }
    }
    std::string address = json(page->text).dump(), safe;
    for (char c : address) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return base::fill_template(unreachable_html, {{"__KORVO_ADDRESS_TEXT__", text}, {"__KORVO_ADDRESS_JSON__", safe}});
}

void App::open_externally(const std::string& url) {
    auto page = net::try_parse_url(url);
    if (!page || (page->scheme != "http" && page->scheme != "https") || is_own_endpoint(url)) {
        log().info("a window was kept from an address it may not show");
        return;
    }
    // The opener starts on a task, not on the window's loop; waiting for it
    // holds no worker.
    std::weak_ptr<App> weak = weak_from_this();
    auto open = [weak, address = page->text] {
        auto self = weak.lock();
        if (!self) return;
        self->open_in_browser_async(address, [](std::optional<std::string> error) {
            if (error) log().warn("the system's browser could not be started: {}", *error);
        });
    };
    try {
        runtime_->spawn(open);
    } catch (const std::exception& e) {
        log().warn("the system's browser could not be started: {}", e.what());
    }
}

bool App::is_own_endpoint(const std::string& url) {
    int port = own_endpoint_port_;
    if (port == 0) return false;
    auto page = net::try_parse_url(url);
    // Any spelling of the loopback interface reaches it.
    return page && page->effective_port() == port && net::is_loopback_host(page->host);
}

void App::open_in_browser(const std::string& address) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto error = answer->get_future();
    open_in_browser_async(address, [answer](std::optional<std::string> e) { answer->set_value(std::move(e)); });
    if (auto e = error.get()) throw std::runtime_error(*e);
}

void App::open_in_browser_async(const std::string& address, std::function<void(std::optional<std::string>)> done) {
    if (is_own_endpoint(address)) return done("the application's own endpoint is not opened in a browser");
    auto page = net::try_parse_url(address);
    const auto& fl = ctx_.configuration.build.frontend_location;
    if (page && fl && page->origin() == fl->origin()) {
        std::function<void()> tell;
        bool refused = false;
        {
            std::lock_guard lk(browser_m_);
            refused = endpoint_is_elsewhere_;
            if (!refused) {
                service_page_opened_ = runtime_->clock().now();
            } else if (!endpoint_elsewhere_told_) {
                endpoint_elsewhere_told_ = true;
                tell = std::move(endpoint_elsewhere_);
            }
        }
        if (refused) {
            if (tell) tell();
            return done("the browser login cannot be used: another program holds the application's loopback port");
        }
    }
    if (!platform_) return done("no system opener is known");
    // Called once, whatever the platform does.
    auto once = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    auto answer = [once](std::optional<std::string> e) {
        if (auto d = std::exchange(*once, nullptr)) d(std::move(e));
    };
    try {
        platform_->open_url_async(address, answer);
    } catch (const std::exception& e) {
        answer(std::string(e.what()));
    }
}

void App::endpoint_bound() {
    std::lock_guard lk(browser_m_);
    endpoint_bound_ = true;
    endpoint_is_elsewhere_ = false;
}

void App::endpoint_held_elsewhere(std::function<void()> tell_user) {
    std::lock_guard lk(browser_m_);
    if (endpoint_bound_) return;
    endpoint_is_elsewhere_ = true;
    endpoint_elsewhere_ = std::move(tell_user);
}

std::optional<std::chrono::steady_clock::time_point> App::service_page_opened_in_browser() const {
    std::lock_guard lk(browser_m_);
    return service_page_opened_;
}

std::optional<std::string> App::download_folder(const std::string& request_url, const std::string& referrer,
                                                const std::string& response_url) {
    // On the service's origin: an http(s) address there, or a blob made by
    // one of its pages. A data address carries no origin of its own.
    auto on_service = [this](const std::string& url) {
        std::string_view u = url;
        if (u.starts_with("blob:")) u.remove_prefix(5);
        return (u.starts_with("http://") || u.starts_with("https://")) && may_load(std::string(u));
    };
    bool asked_here = request_url.starts_with("data:") ? !referrer.empty() : on_service(request_url);
    if (!asked_here || (!referrer.empty() && !on_service(referrer))) return std::nullopt;
    if (!response_url.empty() && response_url != request_url && !on_service(response_url)) return std::nullopt;
    if (is_own_endpoint(request_url) || is_own_endpoint(response_url)) return std::nullopt;
    auto dir = made_folder(platform::Folder::Download);
    if (!dir) return std::nullopt;
    return base::sys::utf8_text(*dir);
}

}  // namespace korvo::fw

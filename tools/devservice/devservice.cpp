#include "devservice/devservice.hpp"

#include <limits>
#include <stdexcept>

#include "base/sys.hpp"

namespace korvo::devservice {

DevService::DevService(Options options) : options_(std::move(options)) {
    server_.set_socket_options([](socket_t sock) {
        base::sys::set_exclusive_listener(static_cast<std::intptr_t>(sock));
        // Replies go out as head and body in two writes: without this a kept-alive
        // connection waits for the peer's delayed acknowledgement (~40 ms) each time.
        base::sys::set_no_delay(static_cast<std::intptr_t>(sock));
    });
    // Web views keep idle connections; a short keep-alive lets stop() return quickly.
    server_.set_keep_alive_timeout(1);
    // A client may keep one connection for as many requests as it likes.
    server_.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    add_pages(*this);
    add_acl_pages(*this);
    add_files_api(*this);
    updater_pubkey_ = add_updater(*this);
    add_sync_api(*this);
}

DevService::~DevService() { stop(); }

void DevService::bind() {
    if (options_.port == 0) {
        port_ = server_.bind_to_any_port(options_.host);
        if (port_ <= 0) throw std::runtime_error("cannot bind " + options_.host);
    } else {
        if (!server_.bind_to_port(options_.host, options_.port))
            throw std::runtime_error("cannot bind " + options_.host + ":" + std::to_string(options_.port));
        port_ = options_.port;
    }
}

int DevService::start() {
    bind();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port_;
}

void DevService::serve_forever() {
    bind();
    server_.listen_after_bind();
}

void DevService::stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string DevService::base_url() const { return "http://" + options_.host + ":" + std::to_string(port_); }

}  // namespace korvo::devservice

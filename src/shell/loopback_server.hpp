#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "net/connection_server.hpp"
#include "net/request_server.hpp"

namespace korvo::shell {

// The Host and Origin lines of a request head exactly as they were sent: the
// HTTP library drops header lines with an empty value and percent-decodes the
// others, so the endpoint's checks take these two from the raw head instead.
struct HeadOrigins {
    std::vector<std::string> hosts;
    std::vector<std::string> origins;  // an empty "Origin:" line gives ""
};
// The head is the request line and the header lines up to the empty line.
// Header names are compared without regard to case; values lose the spaces
// and tabs around them.
HeadOrigins head_origins(std::string_view head);

// The HTTP server of the loopback endpoint: the connections as
// net::ConnectionServer takes them (only this user's, a bounded number, each
// head whole within `head_deadline`), one request per connection answered by
// the handlers set here. The handlers see Host and Origin as head_origins()
// reads them.
class LoopbackServer {
public:
    explicit LoopbackServer(std::chrono::milliseconds head_deadline = std::chrono::seconds(5),
                            std::size_t max_connection_threads = 256, std::size_t max_connections = 512);

    // Listens on `host`:`port` with a queue long enough for a burst of
    // connections, no second listener beside it; false when it cannot.
    bool bind(const std::string& host, int port);
    // The same on a port the system chooses: that port, or -1.
    int bind_to_any_port(const std::string& host);

    // Serves the bound port until its listener is gone. A failed accept
    // costs only that connection.
    void serve();

    // The handler of every request, ahead of any route.
    LoopbackServer& set_pre_routing_handler(httplib::Server::HandlerWithResponse handler);
    // A route for GET and HEAD requests whose path matches `pattern`.
    LoopbackServer& Get(const std::string& pattern, httplib::Server::Handler handler);

    using AcceptFn = net::ConnectionServer::AcceptFn;
    using StartThread = net::ConnectionServer::StartThread;
    using PeerCheck = net::ConnectionServer::PeerCheck;
    // See net::ConnectionServer.
    void set_accept(AcceptFn accept) { connections_.set_accept(std::move(accept)); }
    void set_thread_start(StartThread start) { connections_.set_thread_start(std::move(start)); }
    void set_peer_check(PeerCheck check) { connections_.set_peer_check(std::move(check)); }

    // The longest request head taken, in bytes.
    static constexpr std::size_t max_head_bytes = 16 * 1024;

private:
    net::ConnectionServer connections_;
    net::RequestServer requests_;
};

// "Date" value of the present time (RFC 9110 IMF-fixdate, always in English).
std::string http_date_now();

}  // namespace korvo::shell

#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "base/sys.hpp"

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

// The HTTP server of the loopback endpoint. Only connections whose peer
// belongs to the user this program runs as are served: any other is closed
// as soon as it is taken, before a byte of it is read. At most
// `max_connections` are held at a time (more are closed at once); each is
// read on a thread of its own, up to `max_connection_threads` (more wait
// their turn), one request per connection, and a request whose head has not
// arrived whole within `head_deadline` is dropped, so clients that send
// slowly or not at all hold no one else up. The handlers see Host and Origin
// as head_origins() reads them.
class LoopbackServer : public httplib::Server {
public:
    explicit LoopbackServer(std::chrono::milliseconds head_deadline = std::chrono::seconds(5),
                            std::size_t max_connection_threads = 256, std::size_t max_connections = 512);

    // bind_to_port with a listen queue long enough for a burst of connections.
    bool bind(const std::string& host, int port);

    // Serves the bound port until its listening socket is closed. A failed
    // accept costs only that connection: the library's own loop gives up the
    // port on any failure it does not know (on Windows, every one).
    void serve();

    // How serve() takes each connection (the system's accept by default).
    using AcceptFn = std::function<base::sys::Accepted(std::intptr_t listener, std::intptr_t& connection)>;
    void set_accept(AcceptFn accept) { accept_ = std::move(accept); }

    // How serve() starts the thread of a connection (a detached std::thread
    // by default). When it throws, that connection is closed unanswered and
    // the serving goes on.
    using StartThread = std::function<void(std::function<void()>)>;
    void set_thread_start(StartThread start) { start_thread_ = std::move(start); }

    // Whose program holds the far end of a connection just taken (the
    // system's answer by default); only `same` is served.
    using PeerCheck = std::function<base::sys::PeerUser(std::intptr_t connection)>;
    void set_peer_check(PeerCheck check) { peer_check_ = std::move(check); }

    // The longest request head taken, in bytes.
    static constexpr std::size_t max_head_bytes = 16 * 1024;

private:
    bool process_and_close_socket(socket_t sock) override;

    std::chrono::milliseconds head_deadline_;
    std::size_t max_connection_threads_;
    std::size_t max_connections_;
    PeerCheck peer_check_ = base::sys::connection_peer_user;
    AcceptFn accept_ = base::sys::accept_connection;
    StartThread start_thread_ = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
};

// "Date" value of the present time (RFC 9110 IMF-fixdate, always in English).
std::string http_date_now();

}  // namespace korvo::shell

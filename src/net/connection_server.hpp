#pragma once
// A listener on a loopback port that takes each connection on a thread of its
// own and reads its request head before anything else sees it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/sys.hpp"

namespace korvo::net {

// A connection taken by ConnectionServer whose request head has arrived
// whole. What came after the head and the rest of the connection are read
// within the same deadline as the head.
class Connection {
public:
    using Clock = std::chrono::steady_clock;
    // `received` holds the head through its empty line and maybe more;
    // `head_size` is the head's length without the empty line.
    Connection(std::intptr_t socket, std::string received, std::size_t head_size, Clock::time_point deadline)
        : socket_(socket), received_(std::move(received)), head_size_(head_size), deadline_(deadline) {}

    // The request line and the header lines, each with its CRLF, without the
    // empty line after them.
    std::string_view head() const { return std::string_view(received_).substr(0, head_size_); }
    std::intptr_t socket() const { return socket_; }

    // Whether a read would find bytes (before the deadline passes).
    bool readable() const;
    // Whether a write could go out within five seconds.
    bool writable() const;
    // The bytes received first (the head among them), then the socket's:
    // the count, 0 at the end, -1 on an error or when the deadline passed.
    std::ptrdiff_t read(char* buf, std::size_t n);
    // What could be sent within five seconds: the count, -1 on an error.
    std::ptrdiff_t write(const char* data, std::size_t n);

private:
    std::intptr_t socket_;
    std::string received_;
    std::size_t head_size_;
    std::size_t offset_ = 0;
    Clock::time_point deadline_;
};

// Serves a listening socket on loopback. Only connections whose peer belongs
// to the user this program runs as are taken: the thread that accepts does
// nothing else, a thread of its own checks each connection in order, and any
// other user's is closed before a byte of it is read, so it holds none of the
// room of this user's. At most `max_connections` wait for the check (the
// accepting waits while that many do), and at most as many of this user's are
// held at a time (more are closed at once); each is read on a thread of its
// own, up to `max_connection_threads` (more wait their turn in order). A
// connection whose head has not arrived whole within `head_deadline`, or is
// longer than `max_head_bytes`, is closed unanswered, so clients that send
// slowly or not at all hold no one else up. Each connection is closed once
// its handler returns.
class ConnectionServer {
public:
    ConnectionServer(std::chrono::milliseconds head_deadline, std::size_t max_connection_threads,
                     std::size_t max_connections, std::size_t max_head_bytes);
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Listens on `ip`:`port` (an IPv4 address) with a queue as long as the
    // system allows and no second listener on the same port; false when it
    // cannot.
    bool bind(const std::string& ip, int port);
    // The same on a port the system chooses: that port, or -1.
    int bind_to_any_port(const std::string& ip);

    // Serves the bound port until its listener is gone, handing every
    // connection taken to `handler` on the connection's thread. A failed
    // accept costs only that connection. Returns once every connection taken
    // is served.
    void serve(const std::function<void(Connection&)>& handler);

    // How serve() takes each connection (the system's accept by default).
    using AcceptFn = std::function<base::sys::Accepted(std::intptr_t listener, std::intptr_t& connection)>;
    void set_accept(AcceptFn accept) { accept_ = std::move(accept); }

    // How serve() starts the thread of a connection (a detached std::thread
    // by default). When it throws, that connection is closed unanswered and
    // the serving goes on.
    using StartThread = std::function<void(std::function<void()>)>;
    void set_thread_start(StartThread start) { start_thread_ = std::move(start); }

    // Whose program holds the far end of a connection just taken (the
    // system's answer by default), asked off the accepting thread; only
    // `same` is served.
    using PeerCheck = std::function<base::sys::PeerUser(std::intptr_t connection)>;
    void set_peer_check(PeerCheck check) { peer_check_ = std::move(check); }

private:
    void serve_one(std::intptr_t socket, const std::function<void(Connection&)>& handler) const;

    std::chrono::milliseconds head_deadline_;
    std::size_t max_connection_threads_;
    std::size_t max_connections_;
    std::size_t max_head_bytes_;
    std::intptr_t listener_ = -1;
    PeerCheck peer_check_ = base::sys::connection_peer_user;
    AcceptFn accept_ = base::sys::accept_connection;
    StartThread start_thread_ = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
};

}  // namespace korvo::net

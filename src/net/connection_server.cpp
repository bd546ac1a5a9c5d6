#include "net/connection_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace korvo::net {

namespace sys = base::sys;

namespace {

using Clock = Connection::Clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until the socket can be read (or written) or the deadline passes.
bool wait_for(std::intptr_t sock, bool for_writing, Clock::time_point deadline) {
    for (;;) {
        switch (sys::wait_socket(sock, for_writing, remaining_ms(deadline))) {
            case sys::SocketWait::ready: return true;
            case sys::SocketWait::interrupted: continue;
            default: return false;
        }
    }
}

Clock::time_point write_deadline() { return Clock::now() + std::chrono::seconds(5); }

// One thread per connection up to a limit; beyond it connections wait in
// order for a thread to come free, up to a bound on all of them.
// A thread that cannot be made (the system's limit reached) costs only the
// connection it was for.
class ConnectionThreads {
public:
    ConnectionThreads(std::size_t limit, std::size_t bound, ConnectionServer::StartThread start)
        : limit_(limit), bound_(bound), start_(std::move(start)) {}

    // False when `fn` was not taken: as many connections as the bound are
    // held already, or no thread could be made for it. It is then dropped.
    bool enqueue(std::function<void()> fn) {
        std::lock_guard lk(m_);
        if (running_ + waiting_.size() >= bound_) return false;
        if (running_ >= limit_) {
            waiting_.push_back(std::move(fn));
            return true;
        }
        ++running_;
        try {
            start_([this, fn = std::move(fn)]() mutable { run(std::move(fn)); });
        } catch (const std::exception&) {
            --running_;
            done_.notify_all();
            return false;
        }
        return true;
    }

    // Every connection taken is served (each ends within its deadline).
    void shutdown() {
        std::unique_lock lk(m_);
        done_.wait(lk, [&] { return running_ == 0 && waiting_.empty(); });
    }

private:
    void run(std::function<void()> fn) {
        for (;;) {
            fn();
            std::lock_guard lk(m_);
            if (waiting_.empty()) {
                --running_;
                done_.notify_all();
                return;
            }
            fn = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }

    std::size_t limit_;
    std::size_t bound_;
    ConnectionServer::StartThread start_;
    std::mutex m_;
    std::condition_variable done_;
    std::size_t running_ = 0;
    std::deque<std::function<void()>> waiting_;
};

// Connections just taken wait here, in order, for the check of whose
// program holds their far end, which runs on a thread of its own so that the
// accept thread only takes connections off the system's queue. A connection
// of this user goes on to `take`; any other is closed unread. At most
// `bound` wait; while that many do, add() waits for room.
class PeerChecks {
public:
    PeerChecks(std::size_t bound, ConnectionServer::PeerCheck check, std::function<void(std::intptr_t)> take)
        : bound_(bound), check_(std::move(check)), take_(std::move(take)), thread_([this] { run(); }) {}
    PeerChecks(const PeerChecks&) = delete;
    PeerChecks& operator=(const PeerChecks&) = delete;
    // Every connection added is checked and taken or closed first.
    ~PeerChecks() {
        {
            std::lock_guard lk(m_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void add(std::intptr_t sock) {
        std::unique_lock lk(m_);
        changed_.wait(lk, [&] { return waiting_.size() < bound_; });
        waiting_.push_back(sock);
        lk.unlock();
        changed_.notify_all();
    }

private:
    void run() {
        std::unique_lock lk(m_);
        for (;;) {
            changed_.wait(lk, [&] { return ending_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            auto sock = waiting_.front();
            waiting_.pop_front();
            lk.unlock();
            changed_.notify_all();
            // Another user's program is not listened to at all.
            if (check_(sock) == sys::PeerUser::same)
                take_(sock);
            else
                sys::shutdown_and_close(sock);
            lk.lock();
        }
    }

    std::size_t bound_;
    ConnectionServer::PeerCheck check_;
    std::function<void(std::intptr_t)> take_;
    std::mutex m_;
    std::condition_variable changed_;
    std::deque<std::intptr_t> waiting_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace

bool Connection::readable() const { return offset_ < received_.size() || wait_for(socket_, false, deadline_); }

bool Connection::writable() const { return wait_for(socket_, true, write_deadline()); }

std::ptrdiff_t Connection::read(char* buf, std::size_t n) {
    if (offset_ < received_.size()) {
        std::size_t count = std::min(n, received_.size() - offset_);
        std::memcpy(buf, received_.data() + offset_, count);
        offset_ += count;
        return static_cast<std::ptrdiff_t>(count);
    }
    if (!wait_for(socket_, false, deadline_)) return -1;
    return sys::socket_receive(socket_, buf, n);
}

std::ptrdiff_t Connection::write(const char* data, std::size_t n) {
    if (!writable()) return -1;
    return sys::socket_send(socket_, data, n);
}

ConnectionServer::ConnectionServer(std::chrono::milliseconds head_deadline, std::size_t max_connection_threads,
                                   std::size_t max_connections, std::size_t max_head_bytes)
    : head_deadline_(head_deadline),
      max_connection_threads_(max_connection_threads),
      max_connections_(std::max(max_connections, max_connection_threads)),
      max_head_bytes_(max_head_bytes) {}

bool ConnectionServer::bind(const std::string& ip, int port) {
    if (listener_ >= 0) return false;
    listener_ = sys::open_exclusive_listener(ip, port);
    return listener_ >= 0;
}

int ConnectionServer::bind_to_any_port(const std::string& ip) {
    if (!bind(ip, 0)) return -1;
    std::string bound_ip;
    int port = -1;
    if (!sys::socket_address(listener_, false, bound_ip, port)) return -1;
    return port;
}

void ConnectionServer::serve(const std::function<void(Connection&)>& handler) {
    if (listener_ < 0) return;
    auto connections = std::make_unique<ConnectionThreads>(max_connection_threads_, max_connections_, start_thread_);
    {
        PeerChecks checks(max_connections_, peer_check_, [&](std::intptr_t sock) {
            if (!connections->enqueue([this, sock, &handler] { serve_one(sock, handler); }))
                sys::shutdown_and_close(sock);
        });
        for (;;) {
            std::intptr_t sock = -1;
            auto got = accept_(listener_, sock);
            if (got == sys::Accepted::gone) break;
            if (got == sys::Accepted::failed) {
                // Short of descriptors, a lasting failure would otherwise spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            checks.add(sock);
        }
    }
    connections->shutdown();
}

void ConnectionServer::serve_one(std::intptr_t sock, const std::function<void(Connection&)>& handler) const {
    auto deadline = Clock::now() + head_deadline_;
    // The whole head first, within the deadline; a client that is too slow or
    // sends too much is dropped without an answer.
    std::string head;
    std::size_t end = std::string::npos;
    char buf[4096];
    while (end == std::string::npos && head.size() <= max_head_bytes_ && wait_for(sock, false, deadline)) {
        auto n = sys::socket_receive(sock, buf, sizeof buf);
        if (n <= 0) break;
        std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
        head.append(buf, static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n", from);
    }
    if (end != std::string::npos && end <= max_head_bytes_) {
        Connection connection(sock, std::move(head), end + 2, deadline);
        handler(connection);
    }
    sys::shutdown_and_close(sock);
}

}  // namespace korvo::net

#include "shell/loopback_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "base/sys.hpp"
#include "base/text.hpp"

namespace korvo::shell {

namespace sys = base::sys;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until the socket can be read (or written) or the deadline passes.
bool wait_for(socket_t sock, bool for_writing, Clock::time_point deadline) {
    for (;;) {
        switch (sys::wait_socket(static_cast<std::intptr_t>(sock), for_writing, remaining_ms(deadline))) {
            case sys::SocketWait::ready: return true;
            case sys::SocketWait::interrupted: continue;
            default: return false;
        }
    }
}

// The connection's stream for the library: first the head read already, then
// the socket, every read within the request's deadline.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, std::string head, Clock::time_point read_deadline)
        : sock_(sock), pending_(std::move(head)), read_deadline_(read_deadline) {}

    bool is_readable() const override { return offset_ < pending_.size() || wait_for(sock_, false, read_deadline_); }
    bool is_writable() const override { return wait_for(sock_, true, Clock::now() + std::chrono::seconds(5)); }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ < pending_.size()) {
            size_t n = std::min(size, pending_.size() - offset_);
            std::memcpy(ptr, pending_.data() + offset_, n);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!wait_for(sock_, false, read_deadline_)) return -1;
        return sys::socket_receive(static_cast<std::intptr_t>(sock_), ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return sys::socket_send(static_cast<std::intptr_t>(sock_), ptr, size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sys::socket_address(static_cast<std::intptr_t>(sock_), true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sys::socket_address(static_cast<std::intptr_t>(sock_), false, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    socket_t sock_;
    std::string pending_;
    std::size_t offset_ = 0;
    Clock::time_point read_deadline_;
};

// One thread per connection up to a limit; beyond it connections wait in
// order for a thread to come free, up to a bound on all of them.
// A thread that cannot be made (the system's limit reached) costs only the
// connection it was for.
class ConnectionThreads {
public:
    ConnectionThreads(std::size_t limit, std::size_t bound, LoopbackServer::StartThread start)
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
    LoopbackServer::StartThread start_;
    std::mutex m_;
    std::condition_variable done_;
    std::size_t running_ = 0;
    std::deque<std::function<void()>> waiting_;
};

}  // namespace

HeadOrigins head_origins(std::string_view head) {
    HeadOrigins out;
    auto eol = head.find('\n');  // past the request line
    while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 1);
        eol = head.find('\n');
        std::string_view line = head.substr(0, eol);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string value(trim(line.substr(colon + 1)));
        if (base::ascii_iequals(name, "Host"))
            out.hosts.push_back(std::move(value));
        else if (base::ascii_iequals(name, "Origin"))
            out.origins.push_back(std::move(value));
    }
    return out;
}

std::string http_date_now() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm = base::sys::utc_time(std::time(nullptr));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

LoopbackServer::LoopbackServer(std::chrono::milliseconds head_deadline, std::size_t max_connection_threads,
                               std::size_t max_connections)
    : head_deadline_(head_deadline),
      max_connection_threads_(max_connection_threads),
      max_connections_(std::max(max_connections, max_connection_threads)) {
    set_payload_max_length(max_head_bytes);
}

bool LoopbackServer::bind(const std::string& host, int port) {
    if (!bind_to_port(host, port)) return false;
    // The library listens with a queue of five; a longer one keeps a burst of
    // connections from waiting out the client's retry time.
    sys::listen_with_long_queue(static_cast<std::intptr_t>(svr_sock_.load()));
    return true;
}

void LoopbackServer::serve() {
    auto connections = std::make_unique<ConnectionThreads>(max_connection_threads_, max_connections_, start_thread_);
    for (;;) {
        socket_t listener = svr_sock_;
        if (listener == INVALID_SOCKET) break;
        std::intptr_t sock = -1;
        auto got = accept_(static_cast<std::intptr_t>(listener), sock);
        if (got == sys::Accepted::gone) break;
        if (got == sys::Accepted::failed) {
            // Short of descriptors, a lasting failure would otherwise spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Another user's program is not listened to at all.
        if (peer_check_(sock) != sys::PeerUser::same ||
            !connections->enqueue([this, sock] { process_and_close_socket(static_cast<socket_t>(sock)); }))
            sys::shutdown_and_close(sock);
    }
    connections->shutdown();
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
    auto deadline = Clock::now() + head_deadline_;
    // The whole head first, within the deadline; a client that is too slow or
    // sends too much is dropped without an answer.
    std::string head;
    std::size_t end = std::string::npos;
    char buf[4096];
    while (end == std::string::npos && head.size() <= max_head_bytes && wait_for(sock, false, deadline)) {
        auto n = sys::socket_receive(static_cast<std::intptr_t>(sock), buf, sizeof buf);
        if (n <= 0) break;
        std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
        head.append(buf, static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n", from);
    }
    bool served = false;
    if (end != std::string::npos && end <= max_head_bytes) {
        HeadOrigins raw = head_origins(std::string_view(head).substr(0, end + 2));
        DeadlineStream stream(sock, std::move(head), deadline);
        bool closed = false;
        served = process_request(stream, true, closed, [&raw](httplib::Request& req) {
            req.headers.erase("Host");
            req.headers.erase("Origin");
            for (const auto& h : raw.hosts) req.headers.emplace("Host", h);
            for (const auto& o : raw.origins) req.headers.emplace("Origin", o);
        });
    }
    sys::shutdown_and_close(static_cast<std::intptr_t>(sock));
    return served;
}

}  // namespace korvo::shell

/*
 * Drives HTTP by hand over LoopbackConnection. raw_http sends one request and collects a single
 * reply. Connection wraps a connection for tests that send bytes and watch what the peer does. A
 * Connection whose connect failed holds a null pointer, and its methods then act as if the peer
 * had closed or sent nothing.
 */
#include "support/raw_http.hpp"

#include <cstdlib>

#include "support/os.hpp"

namespace korvo::test {

Connection Connection::open(int port) {
    auto c = std::make_unique<LoopbackConnection>(port);
    // A failed connect leaves c_ null, so connected() answers false.
    if (!c->connected()) c.reset();
    return Connection(std::move(c));
}

Connection::Connection(std::unique_ptr<LoopbackConnection> c) : c_(std::move(c)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection::~Connection() = default;

void Connection::send(const std::string& bytes) {
    if (c_) c_->send_all(bytes);
}

bool Connection::closed_by_peer() {
    if (!c_) return true;
    char buf[4096];
    // Each round waits up to 1000 ms; rounds that bring data count too, so at most 60 receives are
    // made.
    for (int waited = 0; waited < 60; ++waited) {
        if (c_->receive(buf, sizeof buf, 1000) == 0) return true;
    }
    return false;
}

std::string Connection::reply() {
    std::string out;
    if (!c_) return out;
    char buf[4096];
    // Only timeouts (negative returns) count here, so a peer that keeps sending keeps the loop
    // reading.
    for (int waited = 0; waited < 60;) {
        auto n = c_->receive(buf, sizeof buf, 1000);
        if (n == 0) break;
        if (n < 0) {
            ++waited;
            continue;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

RawReply raw_http(int port, const std::string& request) {
    RawReply r;
    LoopbackConnection c(port);
    if (!c.connected()) return r;
    c.send_all(request);
    std::string data;
    char buf[4096];
    while (true) {
        auto n = c.receive(buf, sizeof buf, 5000);
        // 5 s without data, or a close, ends reading; whatever has arrived is parsed.
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t len = 0;
        auto cl = data.find("Content-Length: ");
        // Searched only inside the head; 16 skips "Content-Length: ". With the head ending at 40
        // and a length of 5, reading stops once 49 bytes have arrived.
        if (cl != std::string::npos && cl < end) len = std::strtoul(data.c_str() + cl + 16, nullptr, 10);
        if (data.size() >= end + 4 + len) break;
    }
    auto end = data.find("\r\n\r\n");
    // status stays 0 when the reply is not HTTP/1.1 or its head never ended.
    if (data.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    r.status = std::atoi(data.c_str() + 9);
    r.head = data.substr(0, end);
    r.body = data.substr(end + 4);
    return r;
}

RawReply raw_get(int port, const std::string& target, const std::string& host, const std::string& extra) {
    // Connection: close makes the server close after replying, so reading also ends when no
    // Content-Length is sent.
    return raw_http(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
}

}  // namespace korvo::test

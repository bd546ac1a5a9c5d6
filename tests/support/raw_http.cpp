#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace korvo::test {

namespace {

int connect_loopback(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

}  // namespace

Connection Connection::open(int port) { return Connection(connect_loopback(port)); }

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

void Connection::send(const std::string& bytes) {
    if (fd_ >= 0) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool Connection::closed_by_peer() {
    if (fd_ < 0) return true;
    char buf[4096];
    for (int waited = 0; waited < 60; ++waited) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (::read(fd_, buf, sizeof buf) <= 0) return true;
    }
    return false;
}

RawReply raw_http(int port, const std::string& request) {
    RawReply r;
    int s = connect_loopback(port);
    if (s < 0) return r;
    (void)!::write(s, request.data(), request.size());
    std::string data;
    char buf[4096];
    while (true) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t len = 0;
        auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::strtoul(data.c_str() + cl + 16, nullptr, 10);
        if (data.size() >= end + 4 + len) break;
    }
    ::close(s);
    auto end = data.find("\r\n\r\n");
    if (data.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    r.status = std::atoi(data.c_str() + 9);
    r.head = data.substr(0, end);
    r.body = data.substr(end + 4);
    return r;
}

RawReply raw_get(int port, const std::string& target, const std::string& host, const std::string& extra) {
    return raw_http(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
}

}  // namespace korvo::test

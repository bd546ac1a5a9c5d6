#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace korvo::test {

RawReply raw_http(int port, const std::string& request) {
    RawReply r;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return r;
    }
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

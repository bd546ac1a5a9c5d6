/*
 * Lets the HTTP library's request processing run on a Connection by wrapping it as the library's
 * Stream, which forwards reads, writes, readiness checks and socket addresses to it.
 */
#include "net/request_server.hpp"

namespace korvo::net {

namespace {

// A connection as the library's stream.
class ConnectionStream : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& connection) : c_(connection) {}

    bool is_readable() const override { return c_.readable(); }
    bool is_writable() const override { return c_.writable(); }
    ssize_t read(char* ptr, size_t size) override { return c_.read(ptr, size); }
    ssize_t write(const char* ptr, size_t size) override { return c_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        // The boolean picks the peer's address here and the local one in the next method.
        base::sys::socket_address(c_.socket(), true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        base::sys::socket_address(c_.socket(), false, ip, port);
    }
    socket_t socket() const override { return static_cast<socket_t>(c_.socket()); }

private:
    Connection& c_;
};

}  // namespace

bool RequestServer::answer(Connection& connection, const std::function<void(httplib::Request&)>& setup) {
    ConnectionStream stream(connection);
    bool closed = false;
    // true tells the library to close the connection after this one request, so no keep-alive loop
    // follows.
    return process_request(stream, true, closed, setup);
}

}  // namespace korvo::net

#pragma once
#include <memory>
#include <string>

namespace korvo::test {

class LoopbackConnection;

struct RawReply {
    int status = 0;  // 0: no reply
    std::string head;
    std::string body;
};

// Sends `request` as it stands to 127.0.0.1:port and reads the reply until
// the server closes or the body's Content-Length has arrived.
RawReply raw_http(int port, const std::string& request);

// A plain GET of `target` with the given Host header.
RawReply raw_get(int port, const std::string& target, const std::string& host, const std::string& extra_headers = "");

// A raw connection to 127.0.0.1:port that a test drives by hand.
class Connection {
public:
    static Connection open(int port);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    bool connected() const { return c_ != nullptr; }
    // Sends bytes as they stand; a failure (the peer has gone) is ignored.
    void send(const std::string& bytes);
    // Waits, up to a minute, for the peer to close the connection; reads and
    // drops whatever it sends before that.
    bool closed_by_peer();
    // What the peer sends until it closes the connection (at most a minute).
    std::string reply();

private:
    explicit Connection(std::unique_ptr<LoopbackConnection> c);
    std::unique_ptr<LoopbackConnection> c_;
};

}  // namespace korvo::test

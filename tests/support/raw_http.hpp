#pragma once
#include <string>

namespace korvo::test {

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

}  // namespace korvo::test

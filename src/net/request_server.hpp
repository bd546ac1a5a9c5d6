#pragma once
// The HTTP library's request handling on the connections of a
// ConnectionServer: its handlers and routing, one request per connection.
#include <functional>

#include <httplib.h>

#include "net/connection_server.hpp"

namespace korvo::net {

// Handlers are set as on the library's server (Get, set_pre_routing_handler,
// ...); its own listening is not used.
class RequestServer : public httplib::Server {
public:
    // Reads the request of `connection` and answers it, closing the
    // connection after the answer; `setup` sees the request before it is
    // routed. False when no answer could be made or sent.
    bool answer(Connection& connection, const std::function<void(httplib::Request&)>& setup);
};

}  // namespace korvo::net

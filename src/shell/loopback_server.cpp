/*
 * Runs the loopback endpoint's HTTP server on net::ConnectionServer and net::RequestServer, and
 * reads Host and Origin straight from a raw request head. For each accepted connection, serve()
 * passes the head to head_origins. RequestServer then answers with the library's Host and Origin
 * headers replaced by those raw values, so the pre-routing handler sees what was sent.
 * http_date_now supplies the Date value the handler sets.
 */
#include "shell/loopback_server.hpp"

#include <cstdio>
#include <ctime>

#include "base/sys.hpp"
#include "base/text.hpp"

namespace korvo::shell {

namespace {

// Drops leading spaces and tabs, and trailing spaces, tabs and the CR of a CRLF line end.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

HeadOrigins head_origins(std::string_view head) {
    HeadOrigins out;
    // A head without a newline has only its request line and gives no values.
    auto eol = head.find('\n');  // past the request line
    while (eol != std::string_view::npos) {
        // Each pass drops everything through the previous newline and looks at the next line. The
        // empty line that ends the head, and any line without a colon, are skipped.
        head.remove_prefix(eol + 1);
        eol = head.find('\n');
        std::string_view line = head.substr(0, eol);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The name is not trimmed, so "Host :" is not taken as a Host line.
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
    // The modulo keeps both indices in range. A date such as "Sun, 06 Nov 1994 08:49:37 GMT" is 29
    // characters, within the 40-byte buffer.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

LoopbackServer::LoopbackServer(std::chrono::milliseconds head_deadline, std::size_t max_connection_threads,
                               std::size_t max_connections)
    : connections_(head_deadline, max_connection_threads, max_connections, max_head_bytes) {
    // A body is capped at the same 16 KiB as the head.
    requests_.set_payload_max_length(max_head_bytes);
}

bool LoopbackServer::bind(const std::string& host, int port) { return connections_.bind(host, port); }

int LoopbackServer::bind_to_any_port(const std::string& host) { return connections_.bind_to_any_port(host); }

LoopbackServer& LoopbackServer::set_pre_routing_handler(httplib::Server::HandlerWithResponse handler) {
    requests_.set_pre_routing_handler(std::move(handler));
    return *this;
}

LoopbackServer& LoopbackServer::Get(const std::string& pattern, httplib::Server::Handler handler) {
    requests_.Get(pattern, std::move(handler));
    return *this;
}

void LoopbackServer::serve() {
    connections_.serve([this](net::Connection& connection) {
        HeadOrigins raw = head_origins(connection.head());
        requests_.answer(connection, [&raw](httplib::Request& req) {
            // Erasing first and then adding each raw line keeps their count and order. A head
            // without a Host line leaves none, so loopback_request_allowed refuses the request.
            req.headers.erase("Host");
            req.headers.erase("Origin");
            for (const auto& h : raw.hosts) req.headers.emplace("Host", h);
            for (const auto& o : raw.origins) req.headers.emplace("Origin", o);
        });
    });
}

}  // namespace korvo::shell

#pragma once
// An in-process stand-in for the Korvo service on a free loopback port. It
// records every request (method, target, headers, body, multipart parts) and
// answers as it is told, per method and path.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/json.hpp"

namespace korvo::test {

struct RecordedPart {
    std::string name;
    std::string filename;  // as it stood in the quoted parameter, empty for a text part
    std::string content_type;
    std::string content;
    bool operator==(const RecordedPart&) const = default;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent, e.g. "/files/list?path=a%20b"
    std::string path;    // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // raw bytes; empty for a multipart form
    std::vector<RecordedPart> parts;  // a multipart form's parts in the order sent

    // The first value of a header (case-insensitive), or none.
    std::optional<std::string> header(const std::string& name) const;
    // The names of the headers that arrived, in lower case.
    std::set<std::string> header_names() const;
    json json_body() const;  // throws on a body that is not JSON
};

// How to answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the reply announces the whole body but only this many bytes
    // are sent before the connection is dropped.
    std::optional<std::size_t> drop_after;
    std::chrono::milliseconds delay{0};

    static Reply json(const korvo::json& value, int status = 200);
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
    static Reply html(std::string body, int status = 200) { return text(std::move(body), status, "text/html"); }
    static Reply redirect(std::string location, int status = 302);
};

using ReplyFn = std::function<Reply(const RecordedRequest&)>;

class FakeService {
public:
    FakeService();  // starts serving at once
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:{port}"

    // Scripted answers by method and path (the target as sent, without its query).
    // Unscripted requests get 404 with an empty body.
    void on(const std::string& method, const std::string& path, Reply reply);
    void on(const std::string& method, const std::string& path, ReplyFn reply_fn);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    RecordedRequest last() const;  // throws when nothing has arrived
    void clear();
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

    void stop();

private:
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, ReplyFn> routes_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace korvo::test

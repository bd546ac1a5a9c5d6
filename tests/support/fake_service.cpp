#include "support/fake_service.hpp"

#include <filesystem>
#include <stdexcept>

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/sys.hpp"
#include "support/eventually.hpp"

namespace korvo::test {

namespace {
// Ends the reading side of the connections this process accepted on `port`.
// A worker of the server waits on an idle kept-alive connection until the
// keep-alive time runs out, and the server's end waits for its workers; with
// nothing more to read, each goes at once, after the answer it may be
// writing. (Elsewhere than on Linux the end waits as before.)
void end_reading_of_accepted(int port) {
#ifdef __linux__
    std::error_code ec;
    // Walks this process's open descriptors; entries whose names are not numbers are skipped
    // below.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = 0;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        // Keeps only IPv4 sockets whose local port is `port`.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        // Connected with this port as its own: accepted here, not the
        // listening socket nor a client's.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
        ::shutdown(fd, SHUT_RD);
    }
#else
    (void)port;
#endif
}

// Compares ASCII letters without case; the cast to unsigned char keeps `tolower` defined for bytes
// above 127.
bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

// The first header whose name matches regardless of case wins, so "content-type" finds
// "Content-Type"; no match gives nullopt.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return std::nullopt;
}

// Names are lowercased, so the set holds each name once even when it was sent in several
// spellings.
std::set<std::string> RecordedRequest::header_names() const {
    std::set<std::string> out;
    for (const auto& [k, v] : headers) {
        std::string n = k;
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.insert(n);
    }
    // What the server library notes about the connection is not a header.
    for (const char* note : {"remote_addr", "remote_port", "local_addr", "local_port"}) out.erase(note);
    return out;
}

// Throws from `json::parse` when the body is not JSON.
json RecordedRequest::json_body() const { return json::parse(body); }

Reply Reply::json(const korvo::json& value, int status) {
    Reply r;
    r.status = status;
    r.body = value.dump();
    return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// A redirect carries no body, only the Location header.
Reply Reply::redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.content_type = "text/plain";
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

FakeService::FakeService() {
    server_.set_socket_options(
        [](socket_t sock) { base::sys::set_exclusive_listener(static_cast<std::intptr_t>(sock)); });
    // The timeout is one second, so idle kept-alive connections close soon after a request.
    server_.set_keep_alive_timeout(1);
    // The body size is unlimited, so large uploads are recorded whole rather than refused.
    server_.set_payload_max_length(std::numeric_limits<std::size_t>::max());
    const std::string any = ".*";
    // The ".*" pattern matches every path, so routing happens in `handle` and not in the server.
    server_.Get(any, [this](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
    // Methods that carry a body get the content reader, so `handle` can split multipart uploads
    // into parts.
    auto with_reader = [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
        handle(q, r, &rd);
    };
    server_.Post(any, with_reader);
    server_.Put(any, with_reader);
    server_.Patch(any, with_reader);
    server_.Delete(any, with_reader);
    server_.Options(any, [this](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
    // The port is chosen by the system; zero or less means binding failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake service cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!test::eventually([&] { return server_.is_running(); })) throw std::runtime_error("the fake service did not start");
}

FakeService::~FakeService() { stop(); }

// The server is stopped first and reading is ended next, so workers on idle connections return and
// the join below does not wait out the keep-alive time.
void FakeService::stop() {
    server_.stop();
    end_reading_of_accepted(port_);
    if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::on(const std::string& method, const std::string& path, Reply reply) {
    // The reply is copied into the function, so every matching request gets the same answer.
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeService::on(const std::string& method, const std::string& path, ReplyFn reply_fn) {
    std::lock_guard lk(m_);
    // A second registration for the same method and path replaces the first.
    routes_[{method, path}] = std::move(reply_fn);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

std::size_t FakeService::request_count() const {
    std::lock_guard lk(m_);
    return requests_.size();
}

RecordedRequest FakeService::last() const {
    std::lock_guard lk(m_);
    if (requests_.empty()) throw std::runtime_error("no request reached the fake service");
    return requests_.back();
}

void FakeService::clear() {
    std::lock_guard lk(m_);
    requests_.clear();
}

// Counts requests since the last `clear`; returns false when `wait` passes with fewer than `n`.
bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, wait, [&] { return requests_.size() >= n; });
}

void FakeService::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    // Drops the query, so "/a?b=1" routes as "/a"; with no '?', `find` gives npos and the whole
    // target is kept.
    rec.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    if (reader) {
        if (req.is_multipart_form_data()) {
            (*reader)(
                [&](const httplib::MultipartFormData& f) {
                    // Each part starts empty, and the data chunks after it are appended to the
                    // latest part.
                    rec.parts.push_back({f.name, f.filename, f.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    rec.parts.back().content.append(data, n);
                    return true;
                });
        } else {
            (*reader)([&](const char* data, std::size_t n) {
                rec.body.append(data, n);
                return true;
            });
        }
    } else {
        // GET and OPTIONS get no reader, so their body comes already read from the request.
        rec.body = req.body;
    }

    ReplyFn reply_fn;
    {
        std::lock_guard lk(m_);
        // The request is recorded before any reply runs, so waiters see it even while a delayed
        // reply is pending.
        requests_.push_back(rec);
        auto it = routes_.find({rec.method, rec.path});
        // The function is copied out so it runs without `m_` held, and it may itself call the
        // recording accessors.
        if (it != routes_.end()) reply_fn = it->second;
    }
    cv_.notify_all();

    Reply reply = reply_fn ? reply_fn(rec) : Reply::text("", 404);
    // The delay is slept on the server's worker thread before anything is sent.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.drop_after) {
        auto body = std::make_shared<std::string>(reply.body);
        // The full length is announced but only `cut` bytes are sent: a 10-byte body with
        // `drop_after` 4 sends 4 bytes and then drops, while `drop_after` 20 sends all 10 first.
        std::size_t cut = std::min(*reply.drop_after, body->size());
        res.set_content_provider(body->size(), reply.content_type,
                                 [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // Returning false ends the provider after this single write,
                                     // which closes the connection.
                                     if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                     return false;  // drop the connection
                                 });
    } else {
        res.set_content(reply.body, reply.content_type);
    }
}

}  // namespace korvo::test

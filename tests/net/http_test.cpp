/*
 * Tests of the HTTP client, mostly against a FakeService that records each request for the test to
 * read back through last(). Some tests use raw httplib servers where the timing or framing of a
 * reply must be controlled. They cover the headers a request carries, address normalisation,
 * redirects and the bearer token, error kinds and their texts, file and multipart bodies, the
 * bounds and waiting rules for reply bodies, and connection reuse. Clients created one after
 * another are shown to share a kept connection, so tests that compare peer ports depend on the
 * order of their requests. Small tables at the end test percent encoding, status phrases and MIME
 * types by extension.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <regex>
#include <set>

#include "support/fake_service.hpp"
#include "support/app_fixture.hpp"
#include "support/os.hpp"
#include "support/files.hpp"
#include "net/url.hpp"

namespace korvo::net {
namespace {

using test::FakeService;
using test::Reply;

// Sets only the address. The tests register these requests under "GET", so HttpRequest's default
// is relied on to be a GET without a body.
HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
}

// The body of a reply that arrived whole; the test fails otherwise.
std::string whole_body(const HttpResult& r) {
    // The result is true only when the reply and its whole body arrived. Any error text is printed
    // to help diagnose a failure.
    EXPECT_TRUE(r) << (r.error() ? r.error()->what() : "");
    return r->body;
}

// The error of an exchange that got no reply; the test fails otherwise.
HttpError failure_of(const HttpResult& r) {
    EXPECT_FALSE(r.has_reply()) << "a reply came, status " << r->status;
    // If a reply came with no error, the fallback Builder error still gives the caller something
    // to compare. Its kind and text then fail the test's own checks.
    return r.error().value_or(HttpError(HttpError::Kind::Builder, "no error"));
}

// Each test gets a fresh fake service, temporary directory and client. url() joins a path onto the
// service's base address.
struct HttpClientTest : ::testing::Test {
    FakeService svc;
    test::TempDir dir;
    HttpClient client;
    std::string url(const std::string& path) { return svc.base_url() + path; }
    // Posts the form to the upload path; what arrived.
    test::RecordedRequest post_form(const MultipartForm& form) {
        HttpRequest r;
        r.method = "POST";
        r.url = url("/api/archivos/upload");
        r.body = form;
        client.send(r);
        return svc.last();
    }
};

TEST_F(HttpClientTest, JsonBodyIsCompactWithSortedKeysAndBearer) {
    svc.on("POST", "/auth/login", Reply::json({{"ok", true}}));
    HttpRequest r;
    r.method = "POST";
    r.url = url("/auth/login");
    r.bearer = "tok-1";
    r.body = JsonBody{json{{"password", "p w"}, {"email", "a@b"}}};
    auto res = client.send(r);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res.json_body().value, (json{{"ok", true}}));
    auto q = svc.last();
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/auth/login");
    EXPECT_EQ(q.body, R"({"email":"a@b","password":"p w"})");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("Content-Length"), std::to_string(q.body.size()));
    EXPECT_EQ(q.header("Accept"), "*/*");
    EXPECT_EQ(q.header("Authorization"), "Bearer tok-1");
}

TEST_F(HttpClientTest, NoAuthorizationWithoutBearerAndAnEmptyBearerIsSent) {
    client.send(get(url("/a")));
    EXPECT_FALSE(svc.last().header("Authorization"));
    auto r = get(url("/a"));
    // An empty bearer differs from no bearer: it still produces an Authorization header.
    r.bearer = "";
    client.send(r);
    // A header with an empty credential: "Bearer" and nothing after it.
    auto auth = svc.last().header("Authorization");
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->substr(0, 6), "Bearer");
    // Only spaces, or nothing at all, may follow "Bearer".
    EXPECT_EQ(auth->find_first_not_of(" ", 6), std::string::npos);
}

// Only what each request needs: no User-Agent of our own, and no body
// headers on a request without a body.
TEST_F(HttpClientTest, RequestsCarryOnlyTheHeadersTheyNeed) {
    auto path = test::write_file(dir.path() / "f.bin", "bytes");
    struct Row {
        std::string method;
        RequestBody body;
        std::set<std::string> headers;
    };
    // Header names are compared in lower case, as the recorder reports them.
    const std::set<std::string> plain{"accept", "authorization", "host"};
    const std::set<std::string> with_body{"accept", "authorization", "content-length", "content-type", "host"};
    for (const Row& r : std::vector<Row>{
             {"GET", NoBody{}, plain},
             {"DELETE", NoBody{}, plain},
             {"POST", JsonBody{json{{"a", 1}}}, with_body},
             // The longest body held in memory that goes without asking to continue.
             {"POST", BytesBody{std::string(1024, 'x'), "text/plain"}, with_body},
             {"PUT", file_body(path, "application/octet-stream"), with_body},
         }) {
        SCOPED_TRACE(r.method);
        HttpRequest q;
        q.method = r.method;
        q.url = url("/api/archivos/7");
        q.bearer = "tok";
        q.body = r.body;
        client.send(q);
        auto got = svc.last();
        EXPECT_EQ(got.method, r.method);
        EXPECT_EQ(got.header_names(), r.headers);
    }
}

// A redirect to another host or port loses the bearer token; one on the same
// host and port keeps it.
TEST_F(HttpClientTest, TheBearerStaysWithItsHostAndPort) {
    // A second service on another port of the same host.
    FakeService other;
    svc.on("GET", "/other-port", Reply::redirect(other.base_url() + "/landed"));
    svc.on("GET", "/other-host", Reply::redirect("http://localhost:" + std::to_string(svc.port()) + "/landed"));
    // A relative redirect stays on the same host and port, so the token is kept.
    svc.on("GET", "/same", Reply::redirect("/landed"));
    struct Row {
        std::string from;
        FakeService* lands;
        bool bearer;
    };
    for (const Row& r : std::vector<Row>{{"/other-port", &other, false}, {"/other-host", &svc, false}, {"/same", &svc, true}}) {
        SCOPED_TRACE(r.from);
        auto q = get(url(r.from));
        q.bearer = "secret-token";
        client.send(q);
        auto landed = r.lands->last();
        ASSERT_EQ(landed.path, "/landed");
        EXPECT_EQ(landed.header("Authorization").has_value(), r.bearer);
    }
}

TEST_F(HttpClientTest, AddressesAreReadTheWayBrowsersReadThem) {
    // In the query, a space, a double quote, angle brackets and an apostrophe are percent-encoded.
    // "+" and the existing "%41" pass through unchanged, and the fragment is never sent.
    client.send(get(url("/files/list?path=a b\"<>'&x=1+2%41#frag")));
    EXPECT_EQ(svc.last().target, "/files/list?path=a%20b%22%3C%3E%27&x=1+2%41");
    // Surrounding whitespace is trimmed and the tab inside the path is removed. Non-ASCII bytes
    // are encoded in upper-case hex, so "\xc3\xa9" becomes "%C3%A9".
    client.send(get("  " + url("/p\tq/\xc3\xa9") + " \n"));
    EXPECT_EQ(svc.last().target, "/pq/%C3%A9");
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTen) {
    // Builds the chain /r0 → /r1 → … → /r11, where /r11 answers "end". Starting at /r1 takes ten
    // redirects and succeeds; starting at /r0 takes eleven and fails.
    for (int i = 0; i < 11; ++i)
        svc.on("GET", "/r" + std::to_string(i), Reply::redirect("/r" + std::to_string(i + 1)));
    svc.on("GET", "/r11", Reply::text("end"));
    auto res = client.send(get(url("/r1")));  // ten redirects
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(whole_body(res), "end");
    // The result's url is that of the final reply, not of the request.
    EXPECT_EQ(res->url, url("/r11"));
    auto e = failure_of(client.send(get(url("/r0"))));  // eleven
    EXPECT_EQ(e.kind, HttpError::Kind::Redirect);
    EXPECT_EQ(std::string(e.what()), "error following redirect for url (" + url("/r0") + ")");
}

TEST_F(HttpClientTest, PostRedirectsAsBrowsersDo) {
    // A 302 turns the POST into a GET without a body. A 307 repeats the method and body, which the
    // /kept handler echoes back.
    svc.on("POST", "/see", Reply::redirect("/got", 302));
    svc.on("POST", "/keep", Reply::redirect("/kept", 307));
    svc.on("GET", "/got", Reply::text("g"));
    svc.on("POST", "/kept", [](const test::RecordedRequest& q) { return Reply::text(q.body); });
    HttpRequest r;
    r.method = "POST";
    r.body = BytesBody{"payload", "text/plain"};
    r.url = url("/see");
    EXPECT_EQ(whole_body(client.send(r)), "g");
    r.url = url("/keep");
    EXPECT_EQ(whole_body(client.send(r)), "payload");  // 307 sends the body again
}

TEST_F(HttpClientTest, FailuresCarryTheirDisplayTexts) {
    struct Case {
        std::string name;
        std::function<HttpRequest()> request;
        HttpError::Kind kind;
        std::function<std::string()> text;
    };
    // A port with no listener is expected here, so the connection is refused.
    int closed = test::free_port();
    std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/auth/login";
    std::vector<Case> cases = {
        {"refused", [&] { return get(refused); }, HttpError::Kind::Request,
         [&] { return "error sending request for url (" + refused + ")"; }},
        {"not an address", [] { return get("not an address"); }, HttpError::Kind::Builder,
         [] { return std::string("builder error"); }},
        {"other scheme", [] { return get("ftp://127.0.0.1/x"); }, HttpError::Kind::Builder,
         [] { return std::string("builder error"); }},
        {"line break in token",
         [&] {
             auto r = get(url("/a"));
             // A line break in the token is refused before sending, so no header can be added
             // through it.
             r.bearer = "a\nInjected: 1";
             return r;
         },
         HttpError::Kind::Builder, [] { return std::string("builder error"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = failure_of(client.send(c.request()));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(std::string(e.what()), c.text());
    }
    // None of the four failures reached the fake service.
    EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(HttpClientTest, ABodyThatBreaksOffOrIsNotJsonFailsToDecode) {
    auto dropped = Reply::json(json{{"token", std::string(4000, 'x')}, {"user", nullptr}});
    // The connection is cut after 100 bytes of a reply of more than 4000. The head arrives but the
    // body breaks off.
    dropped.drop_after = 100;
    svc.on("GET", "/drop", dropped);
    svc.on("GET", "/html", Reply::html("<html>oops</html>"));
    svc.on("GET", "/empty", Reply::text("", 204));

    // The status is known, yet the result is false and carries an error, because the body was not
    // received whole.
    auto res = client.send(get(url("/drop")));
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(res.error());
    EXPECT_FALSE(res);
    // A truncated body, an HTML page and an empty 204 body all fail JSON decoding with the same
    // kind and text.
    for (const std::string path : {"/drop", "/html", "/empty"}) {
        SCOPED_TRACE(path);
        auto body = client.send(get(url(path))).json_body();
        EXPECT_FALSE(body) << "decoded";
        ASSERT_TRUE(body.error);
        EXPECT_EQ(body.error->kind, HttpError::Kind::Decode);
        EXPECT_STREQ(body.error->what(), "error decoding response body");
    }
}

TEST_F(HttpClientTest, AServiceThatSendsNothingIsGivenUpOn) {
    Reply slow = Reply::text("late");
    // The 2.5 s delay is longer than the client's one-second low-speed limit.
    slow.delay = std::chrono::milliseconds(2500);
    svc.on("GET", "/slow", slow);
    ClientOptions o;
    o.low_speed_time = std::chrono::seconds(1);
    HttpClient impatient(o);
    auto e = failure_of(impatient.send(get(url("/slow"))));
    EXPECT_EQ(e.kind, HttpError::Kind::Request);
    EXPECT_EQ(std::string(e.what()), "error sending request for url (" + url("/slow") + ")");
}

TEST_F(HttpClientTest, HeadersOfTheFinalReplyAreKept) {
    Reply r = Reply::text("x", 404);
    r.headers.emplace_back("X-Thing", "  v  ");
    svc.on("GET", "/h", r);
    svc.on("GET", "/go", Reply::redirect("/h"));
    auto res = client.send(get(url("/go")));
    EXPECT_EQ(res->status, 404);
    EXPECT_FALSE(res->success());
    EXPECT_EQ(res->header("x-thing"), "v");
    // Only the final reply's headers are kept; the redirect's Location is gone.
    EXPECT_FALSE(res->header("location"));
}

TEST_F(HttpClientTest, ClientsMadeOneAfterAnotherGoOnOneKeptConnection) {
    svc.on("POST", "/files/upload/request", Reply::json({{"ok", true}}));
    std::set<std::string> client_ports;
    for (int i = 0; i < 3; ++i) {
        HttpClient fresh;
        HttpRequest r;
        r.method = "POST";
        r.url = url("/files/upload/request");
        r.body = JsonBody{json{{"n", i}}};
        EXPECT_EQ(fresh.send(r)->status, 200);
        // The service reports each request's peer port. One port across three separate clients
        // means they all used a single kept connection.
        client_ports.insert(svc.last().header("REMOTE_PORT").value_or(""));
    }
    EXPECT_EQ(client_ports.size(), 1u) << "each client opened a connection of its own";
}

#ifndef _WIN32
// (On Windows the socket is made without handle inheritance.)
TEST_F(HttpClientTest, KeptConnectionsAreNotInheritedByProgramsStartedLater) {
    svc.on("GET", "/kept", Reply::json({{"ok", true}}));
    {
        HttpClient done;
        EXPECT_EQ(done.send(get(url("/kept")))->status, 200);
    }
    // The connection is kept for the next client: its socket (the one whose
    // local port the service saw) stays open here and must close itself in
    // any program this process starts.
    int client_port = std::stoi(svc.last().header("REMOTE_PORT").value_or("0"));
    bool found = false;
    // Walks this process's open descriptors. Non-sockets fail getsockname and are skipped; the
    // descriptor bound to the client's port must have FD_CLOEXEC set.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        if (ntohs(local.sin_port) != client_port) continue;
        found = true;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "the kept connection would be inherited";
    }
    EXPECT_TRUE(found) << "no kept connection";
}
#endif

TEST_F(HttpClientTest, StreamsAFileUpAndTheReplyDown) {
    std::string data;
    // 300000 bytes cycling through the alphabet, large enough to be streamed in several pieces.
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
    auto path = test::write_file(dir.path() / "big.bin", data);
    svc.on("PUT", "/up", [](const test::RecordedRequest& q) { return Reply::text(q.body, 200, "application/octet-stream"); });
    HttpRequest r;
    r.method = "PUT";
    r.url = url("/up");
    r.body = file_body(path, "application/octet-stream");
    std::string down;
    // send_to passes the reply body to the sink piece by piece instead of keeping it in the
    // result, which is why body stays empty.
    auto res = client.send_to(r, [&](const char* p, std::size_t n) {
        down.append(p, n);
        return true;
    });
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(svc.last().body, data);
    EXPECT_EQ(svc.last().header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(down, data);

    // A sink that stops ends the transfer with a body error.
    auto stopped = client.send_to(r, [](const char*, std::size_t) { return false; });
    EXPECT_TRUE(stopped.error());
}

TEST_F(HttpClientTest, AFileWhoseLengthChangedFailsItsUpload) {
    auto path = test::write_file(dir.path() / "f.txt", "12345");
    HttpRequest r;
    r.method = "PUT";
    r.url = url("/up");
    // The body is made while the file holds 5 bytes. Appending "678" makes it 8, and the upload
    // fails with a Body error before the service records any request.
    r.body = file_body(path);
    std::ofstream(path, std::ios::app) << "678";
    auto e = failure_of(client.send(r));
    EXPECT_EQ(e.kind, HttpError::Kind::Body);
    EXPECT_EQ(std::string(e.what()), "request or response body error for url (" + url("/up") + ")");
    EXPECT_EQ(svc.request_count(), 0u);
}

// A file opened before its upload fails it when its length is not the one
// it was opened with by the time its last byte is read.
TEST_F(HttpClientTest, AnOpenedFileOfAnotherLengthFailsItsUpload) {
    // Rewrites the file to a longer, a shorter and an equal length after it was opened with length
    // 5.
    for (const std::string now : {"12345678", "123", "12345"}) {
        SCOPED_TRACE(now);
        auto path = test::write_file(dir.path() / "opened.txt", "12345");
        HttpRequest r;
        r.method = "PUT";
        r.url = url("/up");
        r.body = open_file_body(path, 5);
        test::write_file(path, now);
        auto sent = client.send(r);
        // Only a file whose length is still 5 uploads successfully.
        if (now.size() == 5) {
            EXPECT_TRUE(sent) << (sent.error() ? sent.error()->what() : "");
            continue;
        }
        auto e = failure_of(sent);
        EXPECT_EQ(e.kind, HttpError::Kind::Body);
    }
}

TEST_F(HttpClientTest, LocalFilesThatCannotBeSentGiveTheSystemsText) {
    EXPECT_THROW(
        {
            try {
                // A missing file throws IoError at once, carrying the system's own text.
                file_body(dir.path() / "missing");
            } catch (const IoError& e) {
                EXPECT_EQ(e.what(), test::missing_file_text());
                throw;
            }
        },
        IoError);
    auto form = multipart_form();
    try {
        // Passing a directory as the file fails when it is added to the form.
        multipart_add_file(form, "file", dir.path(), "x", "text/plain");
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(e.what(), test::folder_as_file_text());
    }
}

TEST_F(HttpClientTest, MultipartFormArrivesPartByPartWithItsLength) {
    // The file contains a line that looks like a boundary but is not this form's boundary, so it
    // must arrive unchanged.
    auto path = test::write_file(dir.path() / "a.txt", "hello\r\n--not-a-boundary");
    auto form = multipart_form();
    // The boundary is four dash-separated groups of 16 lower-case hex digits, and each new form
    // gets a different one.
    EXPECT_TRUE(std::regex_match(form.boundary, std::regex("[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}")));
    EXPECT_NE(form.boundary, multipart_form().boundary);
    multipart_add_file(form, "file", path, "a.txt", "text/plain");
    // An empty text field still arrives as its own part with empty content.
    multipart_add_text(form, "carpeta_id", "");
    auto q = post_form(form);
    EXPECT_EQ(q.header("Content-Type"), "multipart/form-data; boundary=" + form.boundary);
    // The header matches the length multipart_length computes before sending.
    EXPECT_EQ(q.header("Content-Length"), std::to_string(multipart_length(form)));
    ASSERT_EQ(q.parts.size(), 2u);
    EXPECT_EQ(q.parts[0], (test::RecordedPart{"file", "a.txt", "text/plain", "hello\r\n--not-a-boundary"}));
    EXPECT_EQ(q.parts[1], (test::RecordedPart{"carpeta_id", "", "", ""}));
}

// A body kept in memory has a bound; a body that is not to be read is not
// waited for, however slowly it comes or however long it is.
TEST(ReplyBodies, BoundedInMemoryAndNotWaitedForWhenUnread) {
    std::atomic<bool> finished{false};
    httplib::Server server;
    server.Get("/slow", [&](const httplib::Request&, httplib::Response& r) {
        r.status = 401;
        // Ten bytes, one every 300 ms, about 3 s in all. finished is set only when the last byte
        // is written.
        r.set_content_provider(10, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sink.write("x", 1);
            if (offset + 1 == 10) finished = true;
            return true;
        });
    });
    server.Get("/endless", [](const httplib::Request&, httplib::Response& r) {
        // Chunked and never ending: 64 KiB blocks for as long as the client reads.
        r.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'y');
            return sink.write(block.data(), block.size());
        });
    });
    server.Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.set_content("{\"a\":1}", "application/json"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    struct Row {
        std::string path;
        HttpRequest::ReadBody read;
        std::size_t bound;
        int status;
        bool body_error;
        std::string body;
    } rows[] = {
        {"/slow", HttpRequest::ReadBody::OnSuccess, 0, 401, true, ""},
        {"/slow", HttpRequest::ReadBody::Never, 0, 401, true, ""},
        {"/endless", HttpRequest::ReadBody::Never, 0, 200, true, ""},
        {"/endless", HttpRequest::ReadBody::Always, 1 << 20, 200, true, ""},
        {"/ok", HttpRequest::ReadBody::OnSuccess, 7, 200, false, "{\"a\":1}"},
        {"/ok", HttpRequest::ReadBody::Always, 6, 200, true, ""},
    };
    // The fifth and sixth rows differ only in the bound. {"a":1} is 7 bytes, so a bound of 7 holds
    // it, while 6 gives a body error and an empty body.
    for (const auto& r : rows) {
        ClientOptions o;
        o.max_body_bytes = r.bound;
        HttpClient client(o);
        HttpRequest req;
        req.url = base + r.path;
        req.read_body = r.read;
        auto reply = client.send(req);
        EXPECT_EQ(reply->status, r.status) << r.path;
        EXPECT_EQ(reply.error().has_value(), r.body_error) << r.path << " " << static_cast<int>(r.read);
        if (!r.body_error) {
            EXPECT_EQ(reply->body, r.body);
        }
        // A kept body never exceeds the bound, and a bound of 0 keeps nothing.
        EXPECT_LE(reply->body.size(), r.bound == 0 ? 0 : r.bound) << r.path;
        if (r.body_error && r.read == HttpRequest::ReadBody::Always) {
            // A body that failed to arrive cannot be decoded as JSON.
            EXPECT_FALSE(reply.json_body());
        }
    }
    // finished stays false because no client waited for all ten slow bytes.
    EXPECT_FALSE(finished.load());  // the slow bodies were not waited for
    // Default options use the library's default body bound.
    EXPECT_EQ(ClientOptions{}.max_body_bytes, default_max_body_bytes);
    server.stop();
    t.join();
}

// An unread body that is short and already there is dropped and its
// connection serves the next request; a body that is long, chunked or slow
// is not waited for, and its connection is closed. A HEAD's reply ends with
// its head. Connections are told apart by the port they came from.
TEST(ReplyBodies, ShortUnreadBodiesThatAreHereKeepTheirConnection) {
    std::mutex m;
    // Records the peer port of each request, in order; equal ports mean one kept connection.
    std::vector<int> ports;  // the peer port of each request, in order
    std::atomic<bool> slow_finished{false};
    httplib::Server server;
    auto note = [&](const httplib::Request& req) {
        std::lock_guard lk(m);
        ports.push_back(req.remote_port);
    };
    // /empty sends no body, /short sends 100 bytes, and /large sends 1 MiB, which is too long to
    // drain.
    server.Put("/empty", [&](const httplib::Request& req, httplib::Response& r) { note(req); });
    server.Put("/short", [&](const httplib::Request& req, httplib::Response& r) {
        note(req);
        r.set_content(std::string(100, 's'), "application/json");
    });
    server.Put("/large", [&](const httplib::Request& req, httplib::Response& r) {
        note(req);
        r.set_content(std::string(1 << 20, 'l'), "text/plain");
    });
    server.Put("/chunked", [&](const httplib::Request& req, httplib::Response& r) {
        note(req);
        r.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            sink.write("c", 1);
            sink.done();
            return true;
        });
    });
    server.Put("/slow", [&](const httplib::Request& req, httplib::Response& r) {
        note(req);
        r.set_content_provider(10, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sink.write("x", 1);
            if (offset + 1 == 10) slow_finished = true;
            return true;
        });
    });
    server.Get("/head", [&](const httplib::Request& req, httplib::Response& r) {
        note(req);
        r.set_content(std::string(100, 'h'), "text/plain");
    });
    server.Get("/next", [&](const httplib::Request& req, httplib::Response& r) {
        note(req);
        r.set_content("n", "text/plain");
    });
    // The server writes a reply's head and body apart: without this the body
    // would wait for this end's delayed acknowledgement and come too late.
    server.set_socket_options([](socket_t sock) { base::sys::set_no_delay(static_cast<std::intptr_t>(sock)); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    struct Row {
        std::string method, path;
        HttpRequest::ReadBody read;
        bool kept;
        bool body_error;
    } rows[] = {
        {"PUT", "/empty", HttpRequest::ReadBody::Never, true, true},
        {"PUT", "/short", HttpRequest::ReadBody::Never, true, true},
        {"PUT", "/large", HttpRequest::ReadBody::Never, false, true},
        {"PUT", "/chunked", HttpRequest::ReadBody::Never, false, true},
        {"PUT", "/slow", HttpRequest::ReadBody::Never, false, true},
        {"HEAD", "/head", HttpRequest::ReadBody::Always, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " " + r.path);
        {
            std::lock_guard lk(m);
            ports.clear();
        }
        {
            // What a waiting body would be given up on after: a HEAD that
            // waited for its body would fail here. A short body has half a
            // second (not a few milliseconds) to arrive, so that a busy
            // machine cannot make it late; the slow one takes 3 s.
            ClientOptions o;
            // The slow reply takes about 3 s, more than this 2 s limit and the 500 ms unread-body
            // wait.
            o.low_speed_time = std::chrono::seconds(2);
            o.unread_body_wait = std::chrono::milliseconds(500);
            HttpClient client(o);
            HttpRequest req;
            req.method = r.method;
            req.url = base + r.path;
            if (r.method == "PUT") req.body = BytesBody{"file bytes", "application/octet-stream"};
            req.read_body = r.read;
            auto reply = client.send(req);
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply.error().has_value(), r.body_error);
            // The body is never kept: either it is left unread, or a HEAD reply has none.
            EXPECT_EQ(reply->body, "");
        }
        // A new client asks for /next. If the previous connection was kept, /next arrives from the
        // same peer port.
        HttpClient next;
        EXPECT_EQ(whole_body(next.send(get(base + "/next"))), "n");
        std::lock_guard lk(m);
        ASSERT_EQ(ports.size(), 2u);
        EXPECT_EQ(ports[0] == ports[1], r.kept) << "ports " << ports[0] << " and " << ports[1];
    }
    EXPECT_FALSE(slow_finished.load());  // the slow body was not waited for
    server.stop();
    t.join();
}

// A short unread body that a busy peer writes well after its head is taken
// before the connection's next request, which then goes on the same
// connection.
TEST(ReplyBodies, AShortUnreadBodyThatComesLateKeepsItsConnection) {
    std::mutex m;
    std::vector<int> ports;
    httplib::Server server;
    // Allows up to 100 requests on one connection, with a one-second idle timeout.
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(1);
    auto late = [&](const httplib::Request& req, httplib::Response& r) {
        {
            std::lock_guard lk(m);
            ports.push_back(req.remote_port);
        }
        // The head goes out at once, while the 10-byte body follows 60 ms later.
        r.set_content_provider(10, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            sink.write("{\"ok\":true}", 10);
            return true;
        });
    };
    server.Put("/late", late);
    server.Post("/late", late);
    server.Get("/next", [&](const httplib::Request& req, httplib::Response& r) {
        {
            std::lock_guard lk(m);
            ports.push_back(req.remote_port);
        }
        r.set_content("n", "text/plain");
    });
    server.set_socket_options([](socket_t sock) { base::sys::set_no_delay(static_cast<std::intptr_t>(sock)); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Bodies sent with the head, and one streamed after it.
    for (const auto& [method, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "file bytes"}, {"POST", "file bytes"}, {"PUT", std::string(40000, 'b')}}) {
        SCOPED_TRACE(method + " of " + std::to_string(bytes.size()));
        {
            std::lock_guard lk(m);
            ports.clear();
        }
        {
            HttpClient client;
            HttpRequest req;
            req.method = method;
            req.url = base + "/late";
            req.body = BytesBody{bytes, "application/octet-stream"};
            req.read_body = HttpRequest::ReadBody::Never;
            auto reply = client.send(req);
            EXPECT_EQ(reply->status, 200);
            EXPECT_TRUE(reply.error().has_value());  // its body was left unread
        }
        HttpClient next;
        EXPECT_EQ(whole_body(next.send(get(base + "/next"))), "n");
        std::lock_guard lk(m);
        ASSERT_EQ(ports.size(), 2u);
        // Even with its body late, the connection was drained and reused.
        EXPECT_EQ(ports[0], ports[1]);
    }
    server.stop();
    t.join();
}

TEST(Multipart, WritesTheExactFormAndQuotesFileNames) {
    test::TempDir dir;
    auto path = test::write_file(dir.path() / "x", "AB");
    MultipartForm form;
    form.boundary = "b";
    // The file name holds a quote, a backslash and CR LF. In the expected bytes, the quote becomes
    // %22, CR becomes %0D, LF becomes %0A, and the backslash is doubled.
    multipart_add_file(form, "file", path, "q\"u\\o\r\n.txt", "text/plain");
    multipart_add_text(form, "carpeta_id", "42");
    std::string expected =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"q%22u\\\\o%0D%0A.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nAB\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"carpeta_id\"\r\n\r\n42\r\n"
        "--b--\r\n";
    // The text part has no filename or Content-Type, and the form ends with "--b--" and CRLF.
    EXPECT_EQ(multipart_bytes(form), expected);
    // The computed length equals the size of the written bytes.
    EXPECT_EQ(multipart_length(form), expected.size());
}

// A crafted file name cannot add headers to its part.
TEST_F(HttpClientTest, AFileNameCannotBreakOutOfItsParameter) {
    auto path = test::write_file(dir.path() / "a.txt", "AB");
    auto form = multipart_form();
    // The name tries to close its quote and add a Content-Type, another header and body text.
    multipart_add_file(form, "file", path, "x.txt\"\r\nContent-Type: text/html\r\nX-Evil: 1\r\n\r\nfake", "text/plain");
    auto q = post_form(form);
    ASSERT_EQ(q.parts.size(), 1u);
    // The part keeps the declared type and the real file bytes.
    EXPECT_EQ(q.parts[0].content_type, "text/plain");
    EXPECT_EQ(q.parts[0].content, "AB");
    // The whole name arrives as the one parameter, its line breaks and quote encoded.
    EXPECT_EQ(q.parts[0].filename, "x.txt%22%0D%0AContent-Type: text/html%0D%0AX-Evil: 1%0D%0A%0D%0Afake");
}

TEST(PercentEncode, KeepsAValueOneSegment) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {".", "%2E"},          {"..", "%2E%2E"},     {"...", "..."},   {"a.b", "a.b"},
        {"a b/c?d#e", "a%20b%2Fc%3Fd%23e"}, {"~_-", "~_-"}, {"\xc3\xa9", "%C3%A9"}, {"", ""},
    };
    // A lone "." or ".." is fully encoded so it cannot act as a dot segment, while "..." and "a.b"
    // stay as they are. "/", "?", "#" and the space are encoded, and "~", "_" and "-" are kept.
    for (const auto& [value, encoded] : cases) EXPECT_EQ(percent_encode(value), encoded) << value;
}

TEST(StatusText, StandardPhrasesOrUnknown) {
    std::vector<std::pair<int, std::string>> cases = {
        {200, "200 OK"}, {204, "204 No Content"}, {401, "401 Unauthorized"}, {404, "404 Not Found"},
        {500, "500 Internal Server Error"}, {299, "299 <unknown status code>"}, {418, "418 I'm a teapot"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

// The type comes from the last extension, ignoring case. A dotfile, a trailing dot, ".." and an
// unknown extension all fall back to application/octet-stream.
TEST(MimeTable, ByLastExtensionIgnoringCase) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"a.txt", "text/plain"},
        {"/x/y/PHOTO.JPG", "image/jpeg"},
        {"archive.tar.gz", "application/gzip"},
        {"report.pdf", "application/pdf"},
        {"noext", "application/octet-stream"},
        {".bashrc", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"weird.qqq", "application/octet-stream"},
        {"dir/..", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(mime_from_path(name), type) << name;
}

#ifdef _WIN32
// A Windows name may hold half of a surrogate pair, which has no narrow form:
// the name is still read, without an exception.
TEST(MimeTable, ANameWithNoNarrowFormIsRead) {
    // L'\xD800' is an unpaired surrogate, yet the ".txt" extension is still found.
    EXPECT_EQ(mime_from_path(std::filesystem::path(std::wstring(L"informe\xD800.txt"))), "text/plain");
}
#endif

}  // namespace
}  // namespace korvo::net

// The pages' HTTP requests: refused under the built-in capability, and the
// whole road (request, redirects, streamed body, cancelling) under a test
// capability that allows one loopback address.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>

#include "framework/acl_app.hpp"
#include "framework/plugins/http.hpp"
#include "base/base64.hpp"
#include "support/eventually.hpp"

namespace korvo::acl_test {
namespace {


// A loopback HTTP server that counts what reaches it.
class Server {
public:
    // Each request that reaches the server is counted, whether or not a route answers it. The
    // server binds a free port on the loopback address, serves from its own thread, and the
    // constructor returns only once it is running. If it never starts, the constructor throws
    // rather than leave tests to fail on connections.
    Server() {
        // SO_REUSEADDR is set on each socket the server opens, so a port left waiting by an
        // earlier test's server can be bound again.
        s_.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Idle kept-alive connections are dropped after one second.
        s_.set_keep_alive_timeout(1);
        // This runs before routing for every request, so `hits` counts refused paths too.
        // Returning Unhandled lets normal routing answer. `hits` is atomic because the server
        // thread adds to it while the test thread reads it.
        s_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++hits;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s_.Get("/hola", [](const httplib::Request&, httplib::Response& res) {
            // The non-ASCII value lets the test check that header values come back unchanged.
            res.set_header("X-Korvo", "sí");
            res.set_content("hola", "text/plain");
        });
        s_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // The body joins the X-Test header and the request body with ":", so one answer shows
            // that both arrived. A header "t" and the four bytes 00 01 fe ff give "t:" followed by
            // those four bytes.
            res.status = 201;
            res.set_content(req.get_header_value("X-Test") + ":" + req.body, "application/octet-stream");
        });
        s_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // The body is produced on demand in blocks of at most 64 KiB. Each byte comes from
            // `byte_at` of its absolute offset, so a reader can check any byte without the server
            // holding 24 MiB. The result of `sink.write` tells the server whether to go on, so a
            // client that stops reading ends the stream.
            res.set_content_provider(big_size, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::string block(std::min<size_t>(length, 64 * 1024), '\0');
                                         for (size_t i = 0; i < block.size(); ++i) block[i] = byte_at(offset + i);
                                         return sink.write(block.data(), block.size());
                                     });
        });
        // Binding before the thread starts makes `port` known as soon as the constructor returns,
        // so `url()` and scope patterns can be built at once.
        port = s_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { s_.listen_after_bind(); });
        // `eventually` polls until the server reports running or its wait runs out.
        if (!test::eventually([&] { return s_.is_running(); })) throw std::runtime_error("the test server did not start");
    }
    // `stop` makes `listen_after_bind` return, so the join that follows can finish.
    ~Server() {
        s_.stop();
        thread_.join();
    }
    // Adds a GET route on the running server that answers 302 to `to`. `to` is captured by value
    // because the handler outlives this call.
    void redirect(const std::string& from, const std::string& to) {
        s_.Get(from, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 302); });
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // The `i >> 12` term changes the pattern every 4096 bytes, so a block read at the wrong 4
    // KiB-aligned offset does not match. For example, i = 1 gives 131, and i = 4096 gives 536576 +
    // 1, which masks to 1.
    static char byte_at(size_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

    // 24 << 20 is 25165824 bytes (24 MiB), many times the 1 MiB chunks the streaming test reads.
    static constexpr size_t big_size = 24u << 20;
    int port = 0;
    std::atomic<int> hits{0};

private:
    httplib::Server s_;
    std::thread thread_;
};

// The built-in context, with an "http" scope that allows `pattern`.
RunningApp::Options allowing(const std::string& pattern) {
    // The hook copies the authority's tables and sets the global "http" scope to a single allowed
    // URL pattern. It then installs a new AccessAuthority built from the same catalogue and the
    // changed tables.
    return gate(nullptr, [pattern](fw::AppContext& ctx) {
        auto tables = ctx.access_authority->tables();
        tables.global_scopes["http"].allow = {json{{"url", pattern}}};
        ctx.access_authority = std::make_shared<fw::AccessAuthority>(ctx.access_authority->catalogue(), tables);
    });
}

// Window "main" calls from `page`, and any other window calls from the service's correo page. The
// command name gets the http plugin prefix.
fw::headless::PageAnswer call(RunningApp& g, const std::string& cmd, const json& args, const std::string& window = "main") {
    return g.call(window, window == "main" ? page : service + "/correo", "plugin:http|" + cmd, args);
}

// Returns the answer's value whether or not the call succeeded, so a refusal comes back as its
// error string. Callers check `is_number` before using it as a rid.
json fetch(RunningApp& g, json config) { return call(g, "fetch", {{"clientConfig", config}}).value; }

// The whole body behind a body rid, read chunk by chunk until it is done.
std::string read_all(RunningApp& g, const json& rid) {
    std::string out;
    for (;;) {
        auto r = call(g, "fetch_read_body", {{"rid", rid}});
        if (!r.ok) throw std::runtime_error(r.value.dump());
        out += *base::base64_decode(r.value["data"].get<std::string>());
        if (r.value["done"] == true) return out;
    }
}

// Under `gate()` with no test scope, a loopback server, the service's own login page and an
// outside https address all get the same refusal.
TEST(HttpCommands, EveryAddressIsRefusedUnderTheBuiltInCapability) {
    Server server;
    RunningApp g{gate()};
    for (const std::string& url : {server.url("/hola"), service + "/login", std::string("https://example.com/")}) {
        auto a = call(g, "fetch", {{"clientConfig", {{"url", url}}}});
        EXPECT_FALSE(a.ok) << url;
        EXPECT_EQ(a.value, json("url not allowed on the configured scope: " + url));
    }
    // No request reached the server, so the refusal happens before any connection is made.
    EXPECT_EQ(server.hits.load(), 0);
}

TEST(HttpCommands, FetchWithinATestScope) {
    Server server, foreign;
    // "/dentro" redirects within this server's scope. "/fuera" points at the second server, whose
    // port the pattern does not cover.
    server.redirect("/dentro", "/hola");
    server.redirect("/fuera", foreign.url("/hola"));
    RunningApp g(allowing("http://127.0.0.1:" + std::to_string(server.port) + "/*"));

    // A GET and its body.
    auto rid = fetch(g, {{"url", server.url("/hola")}});
    // `fetch` only prepares the request and returns its rid. `fetch_send` performs it and answers
    // with the status, the final URL, headers as [name, value] pairs, and a second rid for the
    // body.
    ASSERT_TRUE(rid.is_number()) << rid;
    auto head = call(g, "fetch_send", {{"rid", rid}});
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], 200);
    EXPECT_EQ(head.value["statusText"], "OK");
    EXPECT_EQ(head.value["url"], server.url("/hola"));
    EXPECT_TRUE(std::count(head.value["headers"].begin(), head.value["headers"].end(), json::array({"X-Korvo", "sí"})));
    EXPECT_EQ(read_all(g, head.value["rid"]), "hola");
    // Once the body has been read to `done`, its rid is invalid. A request rid is likewise used up
    // by its single `fetch_send`.
    EXPECT_EQ(call(g, "fetch_read_body", {{"rid", head.value["rid"]}}).value, json("resource id " + head.value["rid"].dump() + " is invalid"));
    EXPECT_EQ(call(g, "fetch_send", {{"rid", rid}}).value, json("resource id " + rid.dump() + " is invalid"));

    // A POST with headers and a binary body.
    std::string bytes("\0\x01\xfe\xff", 4);
    // The method is given in lower case. `data` is base64, so NUL and high bytes pass through and
    // come back in the echo as "t:" plus the four bytes.
    rid = fetch(g, {{"url", server.url("/echo")}, {"method", "post"}, {"headers", {{"X-Test", "t"}}},
                    {"data", base::base64_encode(bytes)}});
    head = call(g, "fetch_send", {{"rid", rid}});
    ASSERT_EQ(head.value["status"], 201) << head.value;
    EXPECT_EQ(read_all(g, head.value["rid"]), "t:" + bytes);

    // A redirect inside the scope is followed; one out of it is refused before it is requested.
    head = call(g, "fetch_send", {{"rid", fetch(g, {{"url", server.url("/dentro")}})}});
    // After a followed redirect, `url` reports the address finally requested, not the one the page
    // asked for.
    EXPECT_EQ(head.value["url"], server.url("/hola")) << head.value;
    auto out = call(g, "fetch_send", {{"rid", fetch(g, {{"url", server.url("/fuera")}})}});
    // The refusal names the redirect's target. `foreign.hits` stays 0 at the end, which shows it
    // was never contacted.
    EXPECT_EQ(out.value, json("url not allowed on the configured scope: " + foreign.url("/hola")));
    // A redirect to an address that cannot be resolved ends the request.
    server.redirect("/roto", "http://");
    auto broken = call(g, "fetch_send", {{"rid", fetch(g, {{"url", server.url("/roto")}})}});
    EXPECT_EQ(broken.value, json("a redirect leads to an address that cannot be requested"));
    // Redirects not followed when the page says so.
    head = call(g, "fetch_send", {{"rid", fetch(g, {{"url", server.url("/fuera")}, {"maxRedirections", 0}})}});
    EXPECT_EQ(head.value["status"], 302);

    // Other spellings of other addresses.
    const std::string other = std::to_string(foreign.port);
    for (const std::string& url : {foreign.url("/hola"), "http://localhost:" + std::to_string(server.port) + "/hola",
                                   "https://127.0.0.1:" + std::to_string(server.port) + "/hola",
                                   "http://127.0.0.1:" + std::to_string(server.port) + "@127.0.0.1:" + other + "/hola",
                                   std::string("file:///etc/passwd"), std::string("not a url")}) {
        auto a = call(g, "fetch", {{"clientConfig", {{"url", url}}}});
        EXPECT_EQ(a.value, json("url not allowed on the configured scope: " + url)) << url;
    }
    // This count also covers the refused redirect and the @ spelling.
    EXPECT_EQ(foreign.hits.load(), 0);
}

TEST(HttpCommands, LargeBodyStreamsAndCanBeCancelled) {
    Server server;
    RunningApp g(allowing("http://127.0.0.1:" + std::to_string(server.port) + "/*"));
    auto head = call(g, "fetch_send", {{"rid", fetch(g, {{"url", server.url("/big")}})}});
    ASSERT_TRUE(head.ok) << head.value;
    auto body = head.value["rid"];
    // Not readable from another window.
    EXPECT_EQ(call(g, "fetch_read_body", {{"rid", body}}, "korvo_correo").value, json("resource id " + body.dump() + " is invalid"));
    std::size_t got = 0;
    bool done = false;
    while (!done) {
        // With maxBytes at 1 MiB, the 24 MiB body takes at least 24 reads, and each chunk is
        // checked against that limit.
        auto r = call(g, "fetch_read_body", {{"rid", body}, {"maxBytes", 1 << 20}});
        ASSERT_TRUE(r.ok) << r.value;
        auto bytes = *base::base64_decode(r.value["data"].get<std::string>());
        ASSERT_LE(bytes.size(), 1u << 20);
        // Each byte is compared at its absolute offset `got + i`, so a lost, repeated or reordered
        // chunk fails at the first wrong byte.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], Server::byte_at(got + i)) << got + i;
        got += bytes.size();
        done = r.value["done"];
    }
    EXPECT_EQ(got, Server::big_size);

    // Cancelled halfway: the body is gone.
    head = call(g, "fetch_send", {{"rid", fetch(g, {{"url", server.url("/big")}})}});
    body = head.value["rid"];
    // One read before cancelling puts the cancel in the middle of the stream.
    ASSERT_TRUE(call(g, "fetch_read_body", {{"rid", body}}).ok);
    EXPECT_TRUE(call(g, "fetch_cancel_body", {{"rid", body}}).ok);
    EXPECT_FALSE(call(g, "fetch_read_body", {{"rid", body}}).ok);
    // A request cancelled before it is sent.
    auto rid = fetch(g, {{"url", server.url("/hola")}});
    // `fetch_cancel` acts on the request rid before it is sent, and `fetch_send` on that rid then
    // fails.
    EXPECT_TRUE(call(g, "fetch_cancel", {{"rid", rid}}).ok);
    EXPECT_FALSE(call(g, "fetch_send", {{"rid", rid}}).ok);
}

}  // namespace
}  // namespace korvo::acl_test

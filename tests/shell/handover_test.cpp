#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>
#endif

#include "shell/shell.hpp"
#include "base/sys.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"

using korvo::shell::hand_over;
using korvo::shell::handover_target;

namespace {
// Whose program holds a loopback connection: the system's answer, except
// under wine, which names no owner of any connection (every row of its
// connection table says process 0), so there the test's own listener is
// taken for this user's.
korvo::shell::PeerUserCheck owner_check() {
    if (korvo::test::under_wine()) return [](int, int) { return korvo::base::sys::PeerUser::same; };
    return korvo::base::sys::loopback_peer_user;
}
}  // namespace

TEST(Handover, TargetFromCommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> target;
    } cases[] = {
        {{}, "/show-panel"},
        {{"korvo"}, "/show-panel"},
        {{"korvo", "--module", "mensajes"}, "/open-module?name=mensajes"},
        {{"korvo", "--module"}, std::nullopt},
        {{"korvo", "--module", "--module", "correo"}, "/open-module?name=--module"},
        {{"korvo", "--module", ""}, "/open-module?name="},
        {{"korvo", "--MODULE", "correo"}, "/show-panel"},
        {{"korvo", "--module=correo"}, "/show-panel"},
        {{"--module", "x"}, "/open-module?name=x"},  // element 0 is scanned too
        {{"korvo", "a", "--module", "calendario", "--module", "b"}, "/open-module?name=calendario"},
    };
    for (const auto& c : cases) EXPECT_EQ(handover_target(c.args), c.target) << ::testing::PrintToString(c.args);
}

TEST(Handover, OnlyA2xxReplyTakesTheStartOver) {
    httplib::Server server;
    std::string seen;
    server.Get("/show-panel", [&](const httplib::Request& r, httplib::Response& res) {
        seen = r.target;
        res.set_content("OK", "text/plain");
    });
    server.Get("/open-module", [&](const httplib::Request& r, httplib::Response& res) {
        seen = r.target;
        res.status = 500;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    ASSERT_TRUE(korvo::test::eventually([&] { return server.is_running(); }));

    EXPECT_TRUE(hand_over("/show-panel", port, std::chrono::seconds(30), owner_check()));
    EXPECT_EQ(seen, "/show-panel");
    EXPECT_FALSE(hand_over("/open-module?name=correo", port, std::chrono::seconds(30), owner_check()));
    EXPECT_EQ(seen, "/open-module?name=correo");
    EXPECT_FALSE(hand_over("/unknown", port, std::chrono::seconds(30), owner_check()));  // 404
    server.stop();
    t.join();

    // Nothing listens: fails at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hand_over("/show-panel", korvo::test::free_port()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---------------------------------------------------------------------------
// Listeners that misbehave, driven byte by byte.


namespace {

namespace sys = korvo::base::sys;
#ifdef _WIN32
using native_socket = SOCKET;
#else
using native_socket = int;
#endif

// A listening socket on 127.0.0.1 at a free port (or `port`).
std::intptr_t listen_on_loopback(int& port) {
    std::intptr_t s = sys::open_private_socket(AF_INET, SOCK_STREAM, 0);
    if (s == -1) throw std::runtime_error("no socket");
    sys::set_exclusive_listener(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    socklen_t len = sizeof a;
    auto n = static_cast<native_socket>(s);
    if (::bind(n, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(n, 8) != 0 ||
        ::getsockname(n, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(a.sin_port);
    return s;
}

// Takes one connection, reads the request head and hands the connection to
// `answer`; the connection is closed when it returns.
class OneConnectionListener {
public:
    explicit OneConnectionListener(std::function<void(std::intptr_t connection)> answer) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this, answer = std::move(answer)] {
            std::intptr_t c = -1;
            if (sys::accept_connection(listener_, c) != sys::Accepted::connection) return;
            std::string head;
            char buf[512];
            while (head.find("\r\n\r\n") == std::string::npos &&
                   sys::wait_socket(c, false, 10000) == sys::SocketWait::ready) {
                auto n = sys::socket_receive(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            answer(c);
            sys::shutdown_and_close(c);
        });
    }
    ~OneConnectionListener() {
        thread_.join();
        sys::shutdown_and_close(listener_);
    }
    int port() const { return port_; }

private:
    int port_ = 0;
    std::intptr_t listener_ = -1;
    std::thread thread_;
};

// Whether the peer has closed the connection (a read sees its end).
bool peer_closed(std::intptr_t c, int wait_ms) {
    char buf[64];
    if (sys::wait_socket(c, false, wait_ms) != sys::SocketWait::ready) return false;
    return sys::socket_receive(c, buf, sizeof buf) <= 0;
}

}  // namespace

TEST(Handover, TheTimeLimitCoversTheWholeExchange) {
    // The status line one byte at a time, each well within any per-read
    // limit: the start gives up once the whole limit is spent.
    const std::string line = "HTTP/1.1 200 OK\r\n";
    std::atomic<bool> closed_midway{false};
    OneConnectionListener trickler([&](std::intptr_t c) {
        for (char ch : line) {
            if (peer_closed(c, 300)) {
                closed_midway = true;
                return;
            }
            sys::socket_send(c, &ch, 1);
        }
    });
    EXPECT_FALSE(hand_over("/show-panel", trickler.port(), std::chrono::seconds(1), owner_check()));
    // Held open until the listener has seen that the start gave up.
    EXPECT_TRUE(korvo::test::eventually([&] { return bool(closed_midway); }, std::chrono::seconds(5))) << "the start waited for the whole trickled status line";
}

TEST(Handover, A2xxStatusLineDecidesWithoutWaitingForTheRest) {
    std::atomic<bool> release{false};
    OneConnectionListener staller([&](std::intptr_t c) {
        const std::string line = "HTTP/1.1 200 OK\r\n";
        sys::socket_send(c, line.data(), line.size());
        // The headers never come: the start must not wait for them.
        while (!release && !peer_closed(c, 50)) {
        }
    });
    EXPECT_TRUE(hand_over("/show-panel", staller.port(), std::chrono::seconds(20), owner_check()));
    release = true;
}

#ifndef _WIN32
// A listener of the unprivileged user "nobody" (uid 65534) that answers every
// request with 200 "OK", in a child process; needs root to take that user.
TEST(Handover, AListenerOfAnotherUserDoesNotTakeTheStartOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a listener as another user";
    int port = korvo::test::free_port();
    int ready[2], requests[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(requests), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::intptr_t l = listen_on_loopback(port);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            int c = ::accept(static_cast<int>(l), nullptr, nullptr);
            if (c < 0) continue;
            char buf[1024];
            if (::read(c, buf, sizeof buf) > 0) (void)!::write(requests[1], "q", 1);
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
            (void)!::write(c, reply, sizeof reply - 1);
            ::close(c);
        }
    }
    ::close(ready[1]);
    ::close(requests[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's listener did not start";

    ::testing::internal::CaptureStderr();
    bool taken = hand_over("/show-panel", port);
    std::string err = ::testing::internal::GetCapturedStderr();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string seen;
    char buf[16];
    for (ssize_t n; (n = ::read(requests[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    ::close(ready[0]);
    ::close(requests[0]);

    EXPECT_FALSE(taken);
    EXPECT_NE(err.find("another user's program holds the port " + std::to_string(port)), std::string::npos) << err;
    EXPECT_EQ(seen, "") << "the request was sent to another user's program";
}
#endif

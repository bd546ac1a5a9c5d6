// The loopback endpoint's connection serving under another local user's
// flood of connect-and-close: how fast the flood goes and how long the
// owner's requests take meanwhile, beside a bare listener that checks
// nothing and answers on its accepting thread, the floor that the system's
// own queue of connections sets (bench/endpoint_flood.sh). Needs root to
// start the other user's program.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_server.hpp"
#include "support/other_user.hpp"
#include "support/raw_http.hpp"

using namespace korvo;
using Clock = std::chrono::steady_clock;

namespace {

// The one fixed answer both servers send, whatever was asked; "Connection: close" tells the client
// that each request needs a fresh connection.
const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";

// The floor: accept, answer what comes within 100 ms, close.
int bare_listener() {
    // Port 0 lets the system choose a free port, which socket_address then reads back.
    std::intptr_t listener = base::sys::open_exclusive_listener("127.0.0.1", 0);
    std::string ip;
    int port = -1;
    // A failure here returns -1, and main then ends with 1 before measuring anything.
    if (listener < 0 || !base::sys::socket_address(listener, false, ip, port)) return -1;
    std::thread([listener] {
        for (;;) {
            std::intptr_t c = -1;
            // Any outcome of the accept other than a connection is skipped, and the loop accepts
            // again.
            if (base::sys::accept_connection(listener, c) != base::sys::Accepted::connection) continue;
            pollfd p{static_cast<int>(c), POLLIN, 0};
            char buf[4096];
            // The listener waits at most 100 ms and reads once without parsing. A flood connection
            // that closes without sending gets no answer.
            if (::poll(&p, 1, 100) == 1 && ::recv(static_cast<int>(c), buf, sizeof buf, 0) > 0)
                (void)!::send(static_cast<int>(c), reply.data(), reply.size(), MSG_NOSIGNAL);
            // Every connection is closed on the accepting thread itself, so a silent client delays
            // the next accept by up to 100 ms.
            base::sys::shutdown_and_close(c);
        }
    }).detach();
    return port;
}

int endpoint() {
    // The server is static because the detached thread below keeps using it after this function
    // returns.
    static net::ConnectionServer server(std::chrono::seconds(5), 256, 512, 16 * 1024);
    int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) return -1;
    // The handler writes the same reply to every connection.
    std::thread([] { server.serve([](net::Connection& c) { c.write(reply.data(), reply.size()); }); }).detach();
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "only root can start another user's program\n");
        return 1;
    }
    // These are flood sizes in threads, and 0 measures with no flood. Any arguments replace the
    // list: "0 64" runs two sizes.
    std::vector<int> floods = {0, 32, 128, 512};
    if (argc > 1) {
        floods.clear();
        for (int i = 1; i < argc; ++i) floods.push_back(std::atoi(argv[i]));
    }
    struct Server {
        const char* name;
        int port;
    } servers[] = {{"endpoint", endpoint()}, {"bare listener", bare_listener()}};
    std::printf("%-14s %-14s %12s %10s %10s %10s %7s\n", "server", "flood threads", "connects/s", "median ms",
                "p99 ms", "max ms", "failed");
    for (int threads : floods) {
        for (const auto& server : servers) {
            if (server.port < 0) return 1;
            const std::string host = "127.0.0.1:" + std::to_string(server.port);
            std::unique_ptr<test::OtherUsersConnectFlood> flood;
            if (threads > 0) flood = std::make_unique<test::OtherUsersConnectFlood>(server.port, threads);
            // This half-second gives the flood time to get going before the owner's requests
            // start.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            auto start = Clock::now();
            std::vector<double> took;
            int failed = 0;
            // 200 sequential requests with 10 ms between them make each measurement last at least
            // 2 s.
            for (int i = 0; i < 200; ++i) {
                auto t = Clock::now();
                if (test::raw_get(server.port, "/", host).status != 200) ++failed;
                took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The flood also ran through the half-second wait, so that time is added to what its
            // connects are divided by.
            double seconds = std::chrono::duration<double>(Clock::now() - start).count() + 0.5;
            long connects = flood ? flood->stop() : 0;
            std::sort(took.begin(), took.end());
            // On the 200 sorted times, the median is at index 100, p99 at index 198, and the
            // maximum is last.
            std::printf("%-14s %-14d %12.0f %10.2f %10.2f %10.2f %7d\n", server.name, threads, connects / seconds,
                        took[took.size() / 2], took[took.size() * 99 / 100], took.back(), failed);
        }
    }
}

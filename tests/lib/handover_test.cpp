/*
 * Tests the two handover helpers. handover_target maps a command line to the path a running
 * instance should open. hand_over sends that path to a local HTTP server on a given port and
 * returns true only for a 2xx reply.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "lib/shell.hpp"
#include "support/app_fixture.hpp"

using korvo::lib::hand_over;
using korvo::lib::handover_target;

// The table fixes the rules. "--module" must match exactly and takes the next element as the name,
// even when that is "--module" or empty. Only the first "--module" counts, and a trailing one with
// no value gives no target. Anything else shows the panel.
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
    // One route answers 200 and another 500; any other path gets httplib's 404.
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
    // The server listens on its own thread; the wait on is_running keeps the first request from
    // racing the listener.
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_TRUE(hand_over("/show-panel", port));
    EXPECT_EQ(seen, "/show-panel");
    EXPECT_FALSE(hand_over("/open-module?name=correo", port));
    EXPECT_EQ(seen, "/open-module?name=correo");
    EXPECT_FALSE(hand_over("/unknown", port));  // 404
    // Stopping and joining ends listen_after_bind, so nothing answers in the case that follows.
    server.stop();
    t.join();

    // Nothing listens: fails at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hand_over("/show-panel", korvo::test::free_port()));
    // The five-second bound checks that a refused connection returns false without waiting out a
    // long timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

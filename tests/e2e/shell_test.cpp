// The real program in WebKitGTK windows: the page API, the bridge's checks,
// the hand-over of a second start and closing windows.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e/harness.hpp"
#include "shell/shell.hpp"
#include "support/other_user.hpp"
#include "support/processes.hpp"

using namespace korvo;
using namespace korvo::e2e;

TEST(Shell, APageCallsTheProgramsCommands) {
    Desktop d;
    d.set_script("/login", R"(
        report('version', await desk.invoke('get_version', {}));
        try { await desk.invoke('nope', {}); report('nope', 'resolved'); } catch (e) { report('nope', e); }
        try { await desk.invoke('plugin:updater|check', {}); report('updater', 'resolved'); } catch (e) { report('updater', e); }
    )");
    pid_t pid = d.start();
    EXPECT_EQ(d.report("version"), json("1.0.0")) << d.log();
    EXPECT_EQ(d.report("nope"), json("Command nope not found"));
    EXPECT_EQ(d.report("updater"), json("Command plugin:updater|check not allowed by ACL"));
    EXPECT_TRUE(d.alive(pid));
}

TEST(Shell, APageOnAnotherHostCannotCallThem) {
    Desktop d;
    // Same server, but reached by another host name: not one of the service's
    // pages. The window does not go there; the system's browser is asked to
    // when the person clicks a link there.
    d.set_script("/login", R"(
        const a = document.createElement('a');
        a.href = 'http://localhost:29600/e2e/other';
        a.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block';
        document.body.appendChild(a);
        report('ready', true);
    )");
    d.set_script("/e2e/other", R"(
        report('api', typeof desk);
        try { await desk.invoke('get_version', {}); report('other', 'resolved'); } catch (e) { report('other', e); }
    )");
    d.start();
    ASSERT_TRUE(d.report("ready", 60s)) << d.log();
    ASSERT_TRUE(click_window_titled("Korvo by Tavemi"));
    EXPECT_EQ(d.opened(), std::vector<std::string>{"http://localhost:29600/e2e/other"}) << d.log();
    EXPECT_FALSE(d.report("other", 1s));
}

TEST(Shell, ASecondStartHandsOverToTheRunningInstance) {
    Desktop d;
    pid_t first = d.start();
    ASSERT_TRUE(d.report("loaded:/login")) << d.log();
    // Hide the panel first so that showing it again is seen.
    ASSERT_TRUE(close_window_titled("Korvo by Tavemi"));
    ASSERT_TRUE(d.wait_report("visibility:/login", "hidden")) << d.log();

    pid_t second = d.start();
    EXPECT_EQ(d.wait_exit(second, 20s), 0) << d.log();
    EXPECT_TRUE(d.wait_report("loaded:/inicio", "visible")) << d.log();
    EXPECT_TRUE(d.alive(first));

    pid_t third = d.start({"--module", "correo"});
    EXPECT_EQ(d.wait_exit(third, 20s), 0);
    EXPECT_TRUE(d.report("loaded:/correo"));
}

// Another user's program connects to the endpoint and closes again at once,
// as fast as 128 threads can. Meanwhile the owner's request is answered and
// a second start is handed over, each within a second or so (the bound
// allows for a first packet that the system's overflowing queue of the port
// drops, sent again after a second, and for the second start's own start-up),
// and the running program goes on as the only one.
TEST(Shell, AnotherUsersConnectFloodHoldsNeitherTheOwnersRequestsNorTheHandOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
    Desktop d;
    pid_t first = d.start();
    ASSERT_TRUE(d.report("loaded:/login")) << d.log();
    ASSERT_TRUE(close_window_titled("Korvo by Tavemi"));
    ASSERT_TRUE(d.wait_report("visibility:/login", "hidden")) << d.log();

    test::OtherUsersConnectFlood flood(shell::loopback_port, 128);
    ASSERT_TRUE(flood.running());
    std::this_thread::sleep_for(500ms);  // the flood under way
    auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(shell::hand_over("/show-panel")) << i;
        EXPECT_LT(since(start), 3000) << "the owner's request " << i;
    }
    EXPECT_TRUE(d.wait_report("loaded:/inicio", "visible")) << d.log();
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        pid_t second = d.start({"--module", "correo"});
        EXPECT_EQ(d.wait_exit(second, 30s), 0) << i << d.log();
        EXPECT_LT(since(start), 3000) << "the hand-over of start " << i;
    }
    EXPECT_TRUE(d.report("loaded:/correo")) << d.log();
    long connects = flood.stop();
    std::cout << "the other user's connects meanwhile: " << connects << "\n";
    EXPECT_GT(connects, 0);
    EXPECT_TRUE(d.alive(first));
}

// The program holds many sockets and files at once (the pages', the
// endpoint's, the sync's): its soft limit on descriptors is raised to the
// hard one at start, from the usual 1,024 it was started with.
TEST(Shell, TheDescriptorLimitIsRaisedToTheHardOne) {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    Desktop d;
    rlimit low{1024, mine.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    pid_t pid = d.start();
    ::setrlimit(RLIMIT_NOFILE, &mine);
    ASSERT_TRUE(d.report("loaded:/login")) << d.log();
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line, soft, hard;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, std::to_string(mine.rlim_max));
}

TEST(Shell, ClosingTheMainWindowHidesIt) {
    Desktop d;
    pid_t pid = d.start();
    ASSERT_TRUE(d.wait_report("loaded:/login", "visible") || d.wait_report("visibility:/login", "visible"))
        << d.log();
    ASSERT_TRUE(close_window_titled("Korvo by Tavemi"));
    EXPECT_TRUE(d.wait_report("visibility:/login", "hidden")) << d.log();
    // Still serving: the panel comes back on request, from the program that
    // hid its window, after its loop has gone on past the close.
    EXPECT_TRUE(shell::hand_over("/show-panel"));
    EXPECT_TRUE(d.wait_report("loaded:/inicio", "visible")) << d.log();
    EXPECT_TRUE(d.alive(pid));
}

namespace {

// The web-content processes among `root`'s descendants.
int web_processes(pid_t root) {
    int n = 0;
    for (const auto& p : test::process_tree(root))
        if (p.name.rfind("WebKitWebProces", 0) == 0) ++n;
    return n;
}

}  // namespace

TEST(Shell, AModuleWindowSharesTheMainWindowsWebProcessAndKeepsItsOwnBridge) {
    Desktop d;
    // Each page listens, then makes many calls at once: every answer must come
    // back to the document that asked, from its own window.
    const char* page = R"(
        const name = location.pathname.slice(1);
        await desk.listen('ping', (e) => report('heard:' + name, e.payload));
        const calls = [];
        for (let i = 0; i < 20; ++i) calls.push(desk.invoke('plugin:path|join', { paths: [name, String(i)] }));
        const answers = await Promise.all(calls);
        report('answers:' + name, {
          title: await desk.invoke('plugin:window|title'),
          own: answers.every((a, i) => a === name + '/' + i)
        });
    )";
    d.set_script("/login", page);
    d.set_script("/correo", std::string(page) + R"(
        await desk.invoke('plugin:event|emit', { event: 'ping', payload: 'from correo' });
    )");
    pid_t first = d.start();
    auto main = d.report("answers:login", 60s);
    ASSERT_TRUE(main) << d.log();
    EXPECT_EQ(*main, json({{"title", "Korvo by Tavemi"}, {"own", true}}));

    pid_t second = d.start({"--module", "correo"});
    EXPECT_EQ(d.wait_exit(second, 20s), 0);
    auto correo = d.report("answers:correo", 60s);
    ASSERT_TRUE(correo) << d.log();
    EXPECT_EQ(*correo, json({{"title", "Korvo - Correo"}, {"own", true}}));
    // The event reaches each document that listens, once.
    EXPECT_EQ(d.report("heard:login"), json("from correo")) << d.log();
    EXPECT_EQ(d.report("heard:correo"), json("from correo"));
    EXPECT_EQ(d.report_count("heard:login"), 1u);
    EXPECT_EQ(d.report_count("heard:correo"), 1u);

    EXPECT_EQ(web_processes(first), 1);
}

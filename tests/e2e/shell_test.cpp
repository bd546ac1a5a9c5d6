// The real program in WebKitGTK windows: the page API, the bridge's checks,
// the hand-over of a second start and closing windows.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "lib/shell.hpp"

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
    // pages. The window does not go there; the system's browser is asked to.
    d.set_script("/login", "location.href = 'http://localhost:29600/e2e/other';");
    d.set_script("/e2e/other", R"(
        report('api', typeof desk);
        try { await desk.invoke('get_version', {}); report('other', 'resolved'); } catch (e) { report('other', e); }
    )");
    d.start();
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

TEST(Shell, ClosingTheMainWindowHidesIt) {
    Desktop d;
    pid_t pid = d.start();
    ASSERT_TRUE(d.wait_report("loaded:/login", "visible") || d.wait_report("visibility:/login", "visible"))
        << d.log();
    ASSERT_TRUE(close_window_titled("Korvo by Tavemi"));
    EXPECT_TRUE(d.wait_report("visibility:/login", "hidden")) << d.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(d.alive(pid));
    // Still serving: the panel comes back on request.
    EXPECT_TRUE(lib::hand_over("/show-panel"));
    EXPECT_TRUE(d.wait_report("loaded:/inicio", "visible")) << d.log();
}

// The real program in WebKitGTK windows against pages that try to misuse the
// page-call bridge: whatever they try, the program stays up and answers the
// pages it trusts.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/harness.hpp"
#include "shell/shell.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

using namespace korvo;
using namespace korvo::e2e;

namespace {

// Page script that tries every road to the native message channel: it
// captures what the page API serialises (where the per-start key would show),
// then posts malformed messages on any channel it can reach.
const char* malformed_messages = R"(
    let key = null;
    const stringify = JSON.stringify;
    JSON.stringify = function (v) {
        if (v && typeof v === 'object' && typeof v.key === 'string') key = v.key;
        return stringify.apply(this, arguments);
    };
    const version = await desk.invoke('get_version', {});
    JSON.stringify = stringify;
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvo;
    report('reachable', { key: key !== null, channel: !!channel });
    if (channel) {
        for (const m of [
            { key: key, id: 900001, cmd: 'get_version', bytes: 'yes' },
            { key: key, id: 900002, cmd: 42 },
            { key: key, id: 'x', cmd: 'get_version' },
            { key: key },
        ]) channel.postMessage(JSON.stringify(m));
        channel.postMessage('{');
        channel.postMessage(12);
    }
    // Odd arguments through the page API itself.
    const odd = [() => 1, Symbol('s'), 10n];
    const cyclic = {}; cyclic.self = cyclic;
    odd.push(cyclic);
    const answers = [];
    for (const a of odd) {
        try { await desk.invoke('save_token', a); answers.push('resolved'); } catch (e) { answers.push('rejected'); }
    }
    report('odd', answers);
    report('after', await desk.invoke('get_version', {}));
)";

// Waits a while for the stored token to become `token`: an admitted call
// stores it within moments, so a refusal shows as the wait running out.
bool token_becomes(Desktop& d, const std::string& token, std::chrono::milliseconds wait = 5s) {
    return test::eventually([&] { return stored_token(d) == json(token); }, wait);
}

// The service page that holds a frame of another site.
std::string with_foreign_frame(const std::string& then) {
    return "const frame = document.createElement('iframe');"
           "frame.src = '" + Desktop::foreign_origin() + "/foreign/frame';"
           "document.body.appendChild(frame);" + then;
}

}  // namespace

TEST(BridgeAttacks, MalformedMessagesLeaveTheProgramRunningAndTheKeyStaysHidden) {
    Desktop d;
    d.set_script("/login", malformed_messages);
    pid_t pid = d.start();
    auto after = d.report("after", 60s);
    ASSERT_TRUE(after) << d.log();
    EXPECT_EQ(*after, json("1.0.0"));
    EXPECT_EQ(d.report("odd"), json::array({"rejected", "rejected", "rejected", "rejected"})) << d.log();
    // Neither the key nor the native channel is within the page's reach.
    EXPECT_EQ(d.report("reachable"), json({{"key", false}, {"channel", false}}));
    EXPECT_TRUE(d.alive(pid)) << d.log();
}

TEST(BridgeAttacks, AFrameOfAnotherSiteCannotCallTheProgram) {
    Desktop d;
    // The service page hands the frame whatever key it can find; the frame
    // tries every road it has to the native side.
    d.set_script("/login", with_foreign_frame(R"(
        let key = null;
        const stringify = JSON.stringify;
        JSON.stringify = function (v) {
            if (v && typeof v === 'object' && typeof v.key === 'string') key = v.key;
            return stringify.apply(this, arguments);
        };
        await desk.invoke('get_version', {});
        JSON.stringify = stringify;
        addEventListener('message', (e) => { if (e.data === 'ready') frame.contentWindow.postMessage({ key }, '*'); });
    )"));
    d.set_script("/foreign/frame", R"(
        const { key } = await new Promise((resolve) => {
            addEventListener('message', (e) => resolve(e.data), { once: true });
            parent.postMessage('ready', '*');
        });
        const tried = [];
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvo;
        if (channel) {
            channel.postMessage(JSON.stringify({ key, id: 1, cmd: 'save_token', args: { token: 'from-the-frame' } }));
            tried.push('channel');
        }
        if (window.korvoDesktop) {
            window.korvoDesktop.invoke('save_token', { token: 'from-the-frame' }).catch(() => {});
            tried.push('api');
        }
        top.postMessage({ key, id: 2, cmd: 'save_token', args: { token: 'from-the-frame' } }, '*');
        report('frame', tried);
    )");
    pid_t pid = d.start();
    auto tried = d.report("frame", 60s);
    ASSERT_TRUE(tried) << d.log();
    EXPECT_EQ(*tried, json::array()) << d.log();
    EXPECT_FALSE(token_becomes(d, "from-the-frame")) << d.log();
    EXPECT_TRUE(d.alive(pid));
}

TEST(BridgeAttacks, AnAddressElsewhereGoesToTheBrowserAndEventsStayWithTheService) {
    Desktop d;
    // The service page listens for store changes, then the person follows a
    // link to another site; there, a page would listen too.
    d.set_script("/login", R"(
        await desk.listen('store://change', (e) => report('service-event', e.payload));
        const a = document.createElement('a');
        a.href = ')" + Desktop::foreign_origin() + R"(/foreign/page';
        a.textContent = 'elsewhere';
        a.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block';
        document.body.appendChild(a);
        await report('listening', true);
    )");
    d.set_script("/foreign/page", R"(
        await desk.listen('store://change', (e) => report('foreign-event', e.payload));
        report('foreign-listening', true);
    )");
    pid_t pid = d.start();
    ASSERT_TRUE(d.report("listening", 60s)) << d.log();
    ASSERT_TRUE(click_window_titled("Korvo by Tavemi"));
    auto opened = d.opened(1);
    ASSERT_EQ(opened, std::vector<std::string>{Desktop::foreign_origin() + "/foreign/page"}) << d.log();
    EXPECT_FALSE(d.report("loaded:/foreign/page", 1s));

    // A token arrives (from the service's own page); the store tells the pages that listen.
    auto r = test::raw_get(shell::loopback_port, "/desktop-callback?token=secreto", "127.0.0.1:29513",
                           "Origin: " + d.service().base_url() + "\r\n");
    EXPECT_EQ(r.status, 200);
    auto event = d.report("service-event");
    ASSERT_TRUE(event) << d.log();
    EXPECT_NE(event->dump().find("secreto"), std::string::npos) << event->dump();
    EXPECT_FALSE(d.report("foreign-event", 1s));
    EXPECT_TRUE(d.alive(pid));
}

TEST(BridgeAttacks, ASiteCannotDriveTheLoopbackEndpointWithImagesOrFetches) {
    Desktop d;
    d.set_script("/login", with_foreign_frame(
                               "await desk.invoke('plugin:shell|open', { path: location.origin + '/browser-login' });"));
    d.set_script("/foreign/frame", std::string(callback_probes) + R"(
        report('requests', { image, fetched });
    )");
    d.start();
    auto requests = d.report("requests", 60s);
    ASSERT_TRUE(requests) << d.log();
    // The endpoint stores before it answers, so by now a token would be there.
    EXPECT_TRUE(stored_token(d).is_null()) << stored_token(d).dump();

    // The browser login's own road, a top-level navigation while the login
    // the page handed to the browser is under way, still works.
    ASSERT_EQ(d.opened(1).size(), 1u);
    auto r = test::raw_get(shell::loopback_port, "/desktop-callback?token=por-el-navegador", "127.0.0.1:29513",
                           "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(token_becomes(d, "por-el-navegador"));
}

// The real program in WebKitGTK windows against pages that try to misuse the
// page-call bridge: whatever they try, the program stays up and answers the
// pages it trusts.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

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

}  // namespace

TEST(BridgeAttacks, MalformedMessagesLeaveTheProgramRunning) {
    Desktop d;
    d.set_script("/login", malformed_messages);
    pid_t pid = d.start();
    auto after = d.report("after", 60s);
    ASSERT_TRUE(after) << d.log();
    EXPECT_EQ(*after, json("1.0.0"));
    EXPECT_EQ(d.report("odd"), json::array({"rejected", "rejected", "rejected", "rejected"})) << d.log();
    EXPECT_TRUE(d.alive(pid)) << d.log();
}

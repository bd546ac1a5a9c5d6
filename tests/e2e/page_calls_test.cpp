// The real program in a WebKitGTK window under pages that keep calling: the
// program stays up and every call is answered once.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/harness.hpp"

using namespace korvo;
using namespace korvo::e2e;

// A service page calls in bursts, with good and bad arguments, then keeps
// quiet a while (the web engine lets go of what it read the page's messages
// with), then reloads and calls again, for about a minute. Each document
// reports how many calls it made and how many were answered.
TEST(PageCalls, APageThatKeepsCallingGetsEveryCallAnsweredAndTheProgramStaysUp) {
    Desktop d;
    d.set_script("/login", R"(
        const documents = 5, callingMs = 2000, quietMs = 11000;
        const n = Number(sessionStorage.getItem('korvo-document') || 0);
        const calls = [
            ['plugin:app|bundle_type', {}],
            ['plugin:app|identifier', {}],
            ['plugin:app|name', { ignored: [1, 2, 3] }],
            ['plugin:app|version', {}],
            ['plugin:app|register_listener', { event: 'korvo-e2e', handler: 7 }],
            ['plugin:app|register_listener', { event: 'a b', handler: 'x' }],
            ['plugin:app|register_listener', null],
            ['plugin:app|remove_listener', { event: '', handler: -1 }],
            ['plugin:app|identifier', [[[[[[1]]]]]]],
            ['plugin:nope|x', {}],
            ['get_version', {}],
            ['nope', 'x'],
        ];
        const pause = (ms) => new Promise((r) => setTimeout(r, ms));
        let made = 0, answered = 0;
        const started = Date.now();
        while (Date.now() - started < callingMs) {
            const burst = 50 + Math.floor(Math.random() * 250);
            for (let i = 0; i < burst; ++i) {
                const [cmd, args] = calls[Math.floor(Math.random() * calls.length)];
                ++made;
                desk.invoke(cmd, args).then(() => ++answered, () => ++answered);
            }
            await pause(Math.random() * 30);
            while (made - answered > 2000) await pause(5);
        }
        const waitUntil = Date.now() + 15000;
        while (answered < made && Date.now() < waitUntil) await pause(20);
        await report('document:' + n, { made, answered });
        sessionStorage.setItem('korvo-document', String(n + 1));
        if (n + 1 === documents) {
            report('done', n + 1);
            return;
        }
        // Nothing from any page for a while: the next document calls after it.
        await pause(quietMs);
        location.reload();
    )");
    pid_t pid = d.start();
    auto done = d.report("done", 110s);
    ASSERT_TRUE(done) << d.log();
    EXPECT_TRUE(d.alive(pid)) << d.log();
    for (int n = 0; n < 5; ++n) {
        auto r = d.report("document:" + std::to_string(n), 1s);
        ASSERT_TRUE(r) << n;
        EXPECT_GT(r->at("made").get<int>(), 0) << n;
        EXPECT_EQ(r->at("answered"), r->at("made")) << n << ": " << r->dump();
    }
}

// Calls whose arguments native code cannot take are answered with the reason:
// a text cut in the middle of an emoji (which JSON.stringify writes as a lone
// surrogate), arguments nested deeper than the bound, a message past the
// largest one.
TEST(PageCalls, CallsThatCannotBeReadAreRefusedWithTheirReason) {
    Desktop d;
    d.set_script("/login", R"(
        let deep = 1;
        for (let i = 0; i < 600; ++i) deep = [deep];
        const cut = 'a\u{1F600}'.slice(0, 2);
        const refusal = (cmd, args) => desk.invoke(cmd, args).then((v) => 'answered ' + JSON.stringify(v), String);
        report('refusals', {
            cut: await refusal('save_token', { token: cut }),
            lone: await refusal('plugin:app|register_listener', { event: '\udc00', handler: 1 }),
            deep: await refusal('save_token', { token: deep }),
            large: await refusal('save_token', { token: 'k'.repeat(17 * 1024 * 1024) }),
            after: await refusal('get_version', {}),
        });
    )");
    d.start();
    auto got = d.report("refusals", 60s);
    ASSERT_TRUE(got) << d.log();
    const std::string lone = "the page message holds a lone surrogate (half of a UTF-16 pair) in a text";
    EXPECT_EQ(got->value("cut", ""), lone);
    EXPECT_EQ(got->value("lone", ""), lone);
    EXPECT_EQ(got->value("deep", ""), "the arguments of the page message nest deeper than 512 levels");
    std::string large = got->value("large", "");
    EXPECT_EQ(large.rfind("the page message has 178", 0), 0u) << large;
    EXPECT_NE(large.find(" bytes, more than the 16777216 a message may have"), std::string::npos) << large;
    EXPECT_EQ(got->value("after", ""), "answered \"1.0.0\"");
}

// Small calls made while large answers are on their way to the page are
// answered before most of them: the page sees its answers arrive in batches
// cut at a size, not all the large ones first.
TEST(PageCalls, SmallAnswersDoNotWaitBehindLargeOnes) {
    Desktop d;
    d.set_script("/login", R"(
        const block = btoa('k'.repeat(3 * 1024 * 1024));
        await desk.invoke('plugin:fs|write_file', { path: 'korvo-large.bin', data: block, options: { baseDir: 'home' } });
        const large = 12, small = 5;
        const arrived = [];
        let smallsMade;
        const smallsDone = new Promise((resolve) => { smallsMade = resolve; });
        const reads = Array.from({ length: large }, () =>
            desk.invoke('plugin:fs|read_file', { path: 'korvo-large.bin', options: { baseDir: 'home' } }).then((v) => {
                arrived.push(v.length === block.length ? 'L' : 'bad');
                // Once the first large answer is in, the small calls.
                if (arrived.length === 1)
                    smallsMade(Promise.all(Array.from({ length: small }, () =>
                        desk.invoke('get_version', {}).then(() => arrived.push('S')))));
            }, (e) => arrived.push(String(e))));
        await Promise.all(reads);
        await (await smallsDone);
        report('arrived', arrived.join(''));
    )");
    d.start();
    auto got = d.report("arrived", 90s);
    ASSERT_TRUE(got) << d.log();
    std::string arrived = got->get<std::string>();
    ASSERT_EQ(arrived.size(), 17u) << arrived;
    // The small answers came while at least half of the large ones were
    // still on their way.
    auto last_small = arrived.rfind('S');
    ASSERT_NE(last_small, std::string::npos) << arrived;
    auto large_after = std::count(arrived.begin() + last_small, arrived.end(), 'L');
    EXPECT_GE(large_after, 6) << arrived;
    EXPECT_EQ(std::count(arrived.begin(), arrived.end(), 'L'), 12) << arrived;
}

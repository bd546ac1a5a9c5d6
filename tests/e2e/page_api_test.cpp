// The real program in a WebKitGTK window: a service page calls the
// framework's and plug-ins' page commands; the window's state is read back
// from the X server, the dialog is answered by closing it as a person would,
// the notification reaches the desktop's notification service (dunst) and the
// address to open reaches a stand-in for xdg-open found on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "support/eventually.hpp"

// After the harness: Xlib defines names (Success, Status) that clash with it.
#include <X11/Xlib.h>

using namespace korvo;
using namespace korvo::e2e;
namespace fs = std::filesystem;

namespace {

// The map state and size of the top-level window with this title.
struct XWindowFacts {
    bool viewable = false;
    int width = 0, height = 0;
};

std::optional<XWindowFacts> x_window(const std::string& title) {
    Display* d = open_display();
    if (!d) return std::nullopt;
    std::optional<XWindowFacts> out;
    if (::Window w = find_titled(d, DefaultRootWindow(d), title)) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, w, &a)) out = XWindowFacts{a.map_state == IsViewable, a.width, a.height};
    }
    XCloseDisplay(d);
    return out;
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

TEST(PageApiDesktop, WindowShellDialogAndNotificationCommandsFromAServicePage) {
    Desktop d;
    // xdg-open replaced by a stand-in that writes down its arguments.
    fs::path bin = d.home() / "bin", opened = d.home() / "opened.txt";
    fs::create_directories(bin);
    {
        std::ofstream s(bin / "xdg-open");
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);

    d.set_script("/login", R"(
        const out = [];
        const call = async (cmd, args) => {
          try { out.push([cmd, true, await desk.invoke(cmd, args || {})]); }
          catch (e) { out.push([cmd, false, e]); }
        };
        await call('plugin:window|show');
        await call('plugin:window|is_visible');
        await call('plugin:window|title');
        await call('plugin:window|inner_size');
        await call('plugin:window|scale_factor');
        await call('plugin:window|close');
        await call('plugin:window|is_visible');
        await call('plugin:window|show');
        await call('plugin:window|get_all_windows');
        await call('plugin:window|show', { label: 'settings' });
        await call('plugin:window|title', { label: 'korvo_correo' });
        await call('plugin:window|activity_name');
        await call('plugin:webview|get_all_webviews');
        await call('plugin:app|version');
        await call('plugin:app|identifier');
        await call('plugin:path|join', { paths: ['a', 'b', '../c'] });
        await call('plugin:shell|open', { path: 'https://example.com/ayuda?x=1' });
        await call('plugin:shell|open', { path: 'file:///etc/passwd' });
        await call('plugin:notification|notify', { title: 'Korvo e2e', body: 'Aviso de prueba' });
        report('before-dialog', out.splice(0));
        await call('plugin:dialog|message', { title: 'Pregunta e2e', message: '¿Seguir?', buttons: 'okCancel' });
        report('after-dialog', out.splice(0));
    )");
    d.start();

    auto got = d.report("before-dialog", 60s);
    ASSERT_TRUE(got) << d.log();
    json expected = json::array({
        {"plugin:window|show", true, nullptr},
        {"plugin:window|is_visible", true, true},
        {"plugin:window|title", true, "Korvo by Tavemi"},
        {"plugin:window|inner_size", true, {{"width", 900}, {"height", 650}}},
        {"plugin:window|scale_factor", true, 1.0},
        {"plugin:window|close", true, nullptr},
        {"plugin:window|is_visible", true, false},
        {"plugin:window|show", true, nullptr},
        {"plugin:window|get_all_windows", true, {"main"}},
        {"plugin:window|show", false, "Command plugin:window|show not allowed by ACL"},
        {"plugin:window|title", false, "window not found"},
        {"plugin:window|activity_name", false, "`plugin:window|activity_name` is not supported on this platform"},
        {"plugin:webview|get_all_webviews", true, {{{"label", "main"}, {"windowLabel", "main"}}}},
        {"plugin:app|version", true, "1.0.0"},
        {"plugin:app|identifier", true, "com.tavemi.korvo"},
        {"plugin:path|join", true, "a/c"},
        {"plugin:shell|open", true, nullptr},
        {"plugin:shell|open", false, "only http, https and mailto addresses can be opened"},
        {"plugin:notification|notify", true, nullptr},
    });
    EXPECT_EQ(*got, expected) << d.log();

    // The window is shown again, at the size the page was told.
    auto x = x_window("Korvo by Tavemi");
    ASSERT_TRUE(x);
    EXPECT_TRUE(x->viewable);
    EXPECT_EQ(x->width, 900);
    EXPECT_EQ(x->height, 650);

    // The message box is up: close it as the title bar's button would.
    bool closed = test::eventually([] { return close_window_titled("Pregunta e2e"); }, 10s);
    ASSERT_TRUE(closed) << d.log();
    auto after = d.report("after-dialog", 30s);
    ASSERT_TRUE(after) << d.log();
    EXPECT_EQ(*after, json::array({{"plugin:dialog|message", true, "cancel"}}));

    // Only the web address reached the opener, as one argument.
    std::string text;
    test::eventually(
        [&] {
            std::ifstream in(opened);
            std::stringstream ss;
            ss << in.rdbuf();
            text = ss.str();
            return !text.empty();
        },
        10s);
    EXPECT_EQ(text, "https://example.com/ayuda?x=1\n");

    // dunst has the notification: closed, it is in its history.
    run("dunstctl close-all");
    std::string history = run("dunstctl history");
    EXPECT_NE(history.find("Korvo e2e"), std::string::npos) << history;
    EXPECT_NE(history.find("Aviso de prueba"), std::string::npos) << history;
}

// With a menu bar above the page, the page area is what is left below it.
TEST(PageApiDesktop, TheInnerSizeIsThePageAreaBelowAMenuBar) {
    Desktop d;
    d.set_script("/login", R"(
        await desk.invoke('plugin:window|show');
        const menu = await desk.invoke('plugin:menu|create_default');
        await desk.invoke('plugin:menu|set_as_window_menu', { rid: menu.rid });
        for (let i = 0; i < 200 && window.innerHeight >= 650; ++i) await new Promise(r => setTimeout(r, 50));
        report('sizes', { page: { width: window.innerWidth, height: window.innerHeight },
                          inner: await desk.invoke('plugin:window|inner_size'),
                          webview: await desk.invoke('plugin:webview|webview_size') });
    )");
    d.start();
    auto got = d.report("sizes", 60s);
    ASSERT_TRUE(got) << d.log();
    json page = (*got)["page"];
    EXPECT_EQ(page["width"], 900);
    EXPECT_LT(page["height"].get<int>(), 650);
    EXPECT_EQ((*got)["inner"], page);
    EXPECT_EQ((*got)["webview"], page);
}

TEST(PageApiDesktop, ImagesFromAServicePageAreDecodedByTheProgram) {
    Desktop d;
    // A 2×2 PNG: red, green / blue, white at half opacity.
    d.set_script("/login", R"(
        const out = [];
        const rid = await desk.invoke('plugin:image|from_bytes', {
          bytes: 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAE0lEQVR4nGP4z8DwHwyBNAg0AABJSQl4KKDbdwAAAABJRU5ErkJggg==' });
        out.push(await desk.invoke('plugin:image|size', { rid }));
        out.push(await desk.invoke('plugin:image|rgba', { rid }));
        try { await desk.invoke('plugin:image|from_bytes', { bytes: 'R0lGODlhAQABAAAAADs=' }); }
        catch (e) { out.push(e); }
        report('images', out);
    )");
    d.start();
    auto got = d.report("images", 60s);
    ASSERT_TRUE(got) << d.log();
    EXPECT_EQ(*got, json::array({{{"width", 2}, {"height", 2}}, "/wAA/wD/AP8AAP//////gA==",
                                 "the image is neither PNG nor ICO"}))
        << d.log();
}

// What a page does while it handles an answer or an event is not the
// person's act: no user activation comes with either.
TEST(PageApiDesktop, AnswersAndEventsComeWithoutAUserActivation) {
    Desktop d;
    d.set_script("/login", R"(
        const activation = () => ({ active: navigator.userActivation.isActive, ever: navigator.userActivation.hasBeenActive });
        const seen = {};
        await desk.listen('korvo-probe', () => { seen.event = activation(); });
        seen.answer = await desk.invoke('get_version', {}).then(activation);
        seen.task = await desk.invoke('plugin:event|emit', { event: 'korvo-probe', payload: 1 }).then(activation);
        seen.refusal = await desk.invoke('nope', {}).catch(activation);
        report('activation', seen);
    )");
    d.start();
    auto seen = d.report("activation", 60s);
    ASSERT_TRUE(seen) << d.log();
    const json none = {{"active", false}, {"ever", false}};
    EXPECT_EQ(*seen, json({{"answer", none}, {"event", none}, {"task", none}, {"refusal", none}})) << seen->dump();
}

// A thousand calls at once: every answer and event reaches the page once, in
// the order they were given (the version is answered as each call comes, an
// emit's event before its answer).
TEST(PageApiDesktop, TheAnswersOfManyCallsAtOnceArriveOnceEachAndInOrder) {
    Desktop d;
    d.set_script("/login", R"(
        const n = 1000;
        const events = [];
        await desk.listen('korvo-count', (e) => events.push(e.payload));
        let answers = 0;
        document.addEventListener('korvo-bridge:deliveries', (e) => {
            for (const item of JSON.parse(e.detail)) if (typeof item[0] === 'number') ++answers;
        });
        const order = [], eventFirst = [];
        const versions = Array.from({ length: n }, (_, i) => desk.invoke('get_version', {}).then((v) => { order.push(i); return v; }));
        const emits = Array.from({ length: n }, (_, i) =>
            desk.invoke('plugin:event|emit', { event: 'korvo-count', payload: i }).then(() => eventFirst.push(events.includes(i))));
        const got = await Promise.all(versions);
        await Promise.all(emits);
        await new Promise((r) => setTimeout(r, 500));  // time for a late duplicate
        report('result', {
            versions: got.every((v) => v === '1.0.0'),
            inOrder: order.every((v, i) => v === i) && order.length === n,
            events: events.length,
            distinctEvents: new Set(events).size,
            eventFirst: eventFirst.every(Boolean),
            answers,
        });
    )");
    d.start();
    auto r = d.report("result", 120s);
    ASSERT_TRUE(r) << d.log();
    EXPECT_EQ(*r, json({{"versions", true}, {"inOrder", true}, {"events", 1000}, {"distinctEvents", 1000},
                        {"eventFirst", true}, {"answers", 2000}}))
        << r->dump();
}

// The window's theme is the one GTK draws it with, also when the GTK_THEME
// variable chooses it (as it does over the settings).
TEST(PageApiDesktop, TheThemeFollowsTheGtkThemeVariable) {
    Desktop d;
    d.set_env("GTK_THEME", "Adwaita:dark");
    d.set_script("/login", R"(
        report('theme', await desk.invoke('plugin:window|theme'));
    )");
    d.start();
    auto got = d.report("theme", 60s);
    ASSERT_TRUE(got) << d.log();
    EXPECT_EQ(*got, json("dark")) << d.log();
}

/*
 * Tests the loopback endpoint in two layers: the pure helpers route_of, query_value,
 * callback_token and module_window_row, then the running endpoint on a free port against a
 * headless app. The running tests cover request checks on method, Host, Origin and fetch metadata,
 * the window operations of each route, and the token and folder-picker flow of desktop-callback.
 * They also cover slow and flooding clients and the accept loop of LoopbackServer. The fixture
 * starts run_loopback_endpoint on a detached thread and polls until it answers. Its get() then
 * calls backend->sync(), so the window and store effects of a request are in place before they are
 * inspected.
 */
#include "lib/loopback.hpp"
#include "lib/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "framework/plugins/store.hpp"
#include "lib/shell.hpp"
#include "support/app_fixture.hpp"
#include "support/raw_http.hpp"

using namespace korvo;
using lib::query_value;

// Routing is a case-sensitive prefix match on the target: "/show-panelling/more" still shows the
// panel, while "/Show-panel", the absolute URL form, "" and "/" match no route.
TEST(LoopbackParsing, Routes) {
    struct Case {
        std::string target;
        lib::Route route;
    } cases[] = {
        {"/show-panel", lib::Route::ShowPanel},
        {"/show-panel?x=1", lib::Route::ShowPanel},
        {"/show-panelling/more", lib::Route::ShowPanel},
        {"/Show-panel", lib::Route::None},
        {"/open-module?name=a", lib::Route::OpenModule},
        {"/desktop-callback?token=t", lib::Route::DesktopCallback},
        {"http://127.0.0.1:29513/show-panel", lib::Route::None},
        {"", lib::Route::None},
        {"/", lib::Route::None},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::route_of(c.target), c.route) << c.target;
}

// query_value looks for the marker anywhere in the target, not only at a parameter start or after
// "?". That is why "modname=x" satisfies "name=" and "refresh_token=r" satisfies "token=". A
// missing marker gives nullopt, a marker with nothing after it gives "", and percent escapes are
// left as they are.
TEST(LoopbackParsing, QueryValues) {
    struct Case {
        std::string target, marker;
        std::optional<std::string> value;
    } cases[] = {
        {"/open-module?name=correo", "name=", "correo"},
        {"/open-module?name=correo&x=1", "name=", "correo"},
        {"/open-module", "name=", std::nullopt},
        {"/open-module?name=", "name=", ""},
        {"/open-module?name=&x", "name=", ""},
        {"/open-module?name=a%20b", "name=", "a%20b"},
        {"/open-module?modname=x&name=y", "name=", "x"},
        {"/open-module?name=a?name=b", "name=", "a?"},
        {"/desktop-callback?refresh_token=r&token=t", "token=", "r"},
        {"/desktop-callback?token=a&token=b", "token=", "a"},
        {"/name=path/open-module", "name=", "path/open-module"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_value(c.target, c.marker), c.value) << c.target;
}

TEST(LoopbackParsing, CallbackTokenAndModuleTable) {
    // "+" becomes a space and %XX escapes are decoded, so "a%40b+c" gives "a@b c". The second case
    // shows that text ending in an incomplete escape comes back unchanged as a whole, including
    // its valid escapes.
    EXPECT_EQ(lib::callback_token("a%40b+c"), "a@b c");
    EXPECT_EQ(lib::callback_token("%2B%20%4"), "%2B%20%4");
    EXPECT_EQ(lib::callback_token("%40%40++"), "@@  ");
    EXPECT_EQ(lib::callback_token(""), "");
    // Module names match case-sensitively. Unknown names, "" and "Correo" among them, fall back to
    // the title "Modulo" at 700 by 500, while "calendario" gets 750 by 550.
    struct Row {
        std::string name, title;
        double w, h;
    } rows[] = {{"correo", "Correo", 700, 500},         {"mensajes", "Mensajes", 700, 500},
                {"calendario", "Calendario", 750, 550}, {"Correo", "Modulo", 700, 500},
                {"", "Modulo", 700, 500},               {"tareas", "Modulo", 700, 500}};
    for (const auto& r : rows) {
        auto m = lib::module_window_row(r.name);
        EXPECT_EQ(m.title, r.title);
        EXPECT_EQ(m.width, r.w);
        EXPECT_EQ(m.height, r.h);
    }
}

// The endpoint on a free port against a headless application.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        port = test::free_port();
        // The endpoint thread is detached and never stopped; the lambda copies the app pointer and
        // the port so it does not depend on the fixture. The poll waits up to about 5 s (500 tries
        // of 10 ms) for any nonzero status.
        std::thread([app = running.app, p = port] { lib::run_loopback_endpoint(app, p); }).detach();
        for (int i = 0; i < 500 && test::raw_get(port, "/none", host()).status == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        main = running.main_window();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    test::RawReply get(const std::string& target) {
        auto r = test::raw_get(port, target, host());
        // sync() lets the backend carry out what the request queued, so checks that follow see its
        // effects.
        running.backend->sync();
        return r;
    }
    std::shared_ptr<fw::Store> store(const std::string& name) { return fw::open_store(*running.app, name); }

    test::RunningApp running;
    int port = 0;
    std::shared_ptr<fw::headless::HeadlessWindow> main;
    // The origin the endpoint allows and the base of every page URL it opens.
    const std::string base = "http://127.0.0.1:29600";
};

TEST_F(Loopback, RepliesAndRequestChecks) {
    auto ok = get("/show-panel");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "OK");
    EXPECT_NE(ok.head.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos);
    // The CORS header names exactly the allowed origin.
    EXPECT_NE(ok.head.find("Access-Control-Allow-Origin: http://127.0.0.1:29600"), std::string::npos);

    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"POST /show-panel HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 200},
        {"HEAD /show-panel HTTP/1.1\r\nHost: HOST\r\nConnection: close\r\n\r\n", 200},
        {"OPTIONS /show-panel HTTP/1.1\r\nHost: HOST\r\nConnection: close\r\n\r\n", 200},
        {"GET /show-panel HTTP/1.1\r\nHost: localhost:PORT\r\nConnection: close\r\n\r\n", 200},
        {"GET /unknown HTTP/1.1\r\nHost: HOST\r\nConnection: close\r\n\r\n", 500},
        {"GET /Show-panel HTTP/1.1\r\nHost: HOST\r\nConnection: close\r\n\r\n", 500},
        {"GET http://HOST/show-panel HTTP/1.1\r\nHost: HOST\r\nConnection: close\r\n\r\n", 500},
        // A page elsewhere, or a name that resolves here by a rebinding trick, cannot drive the instance.
        {"GET /show-panel HTTP/1.1\r\nHost: evil.test:PORT\r\nConnection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nHost: HOST\r\nOrigin: http://evil.test\r\nConnection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nHost: HOST\r\nOrigin: http://127.0.0.1:29600\r\nConnection: close\r\n\r\n", 200},
        // One Host and at most one Origin, whichever comes first; an empty Origin is not an absent one.
        {"GET /show-panel HTTP/1.1\r\nHost: HOST\r\nHost: evil.test:PORT\r\nConnection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nhost: HOST\r\nhoST: HOST\r\nConnection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nConnection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nHost: HOST\r\nOrigin: http://127.0.0.1:29600\r\nOrigin: http://evil.test\r\n"
         "Connection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nHost: HOST\r\nOrigin:\r\nConnection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nHost: HOST\r\nOrigin:   \r\nConnection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nHost: 127.0.0.1%3APORT\r\nConnection: close\r\n\r\n", 500},
        {"GET /show-panel HTTP/1.1\r\nHost:HOST\r\nOrigin:\thttp://127.0.0.1:29600 \r\nConnection: close\r\n\r\n", 200},
    };
    // Each case is copied, so the placeholders are replaced in the copy and the table stays
    // untouched.
    for (auto c : cases) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"HOST", host()}, {"PORT", std::to_string(port)}})
            for (std::size_t p; (p = c.request.find(from)) != std::string::npos;) c.request.replace(p, from.size(), to);
        auto r = test::raw_http(port, c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        // Every reply, admitted or refused, carries Server and Date headers; refusals are status
        // 500 with an empty body.
        EXPECT_NE(r.head.find("\r\nServer: korvo-desktop/"), std::string::npos) << c.request;
        EXPECT_NE(r.head.find("\r\nDate: "), std::string::npos) << c.request;
        if (c.status == 500) {
            EXPECT_EQ(r.body, "") << c.request;
        }
    }
}

TEST_F(Loopback, ShowPanel) {
    get("/show-panel?from=test");
    // The main window navigates to the "/inicio" page, then is shown, focused and unminimized, in
    // that order.
    EXPECT_EQ(main->ops(), (std::vector<std::string>{"navigate " + base + "/inicio", "show", "focus", "unminimize"}));
    EXPECT_TRUE(main->is_visible());
}

TEST_F(Loopback, OpenModule) {
    // The stored auth token is appended to every module URL the endpoint builds.
    store("korvo-auth.json")->set("token", "T1");
    EXPECT_EQ(get("/open-module?name=correo&x=1").body, "OK");
    // A known module opens its own window labelled "korvo_" plus the name, sized by
    // module_window_row, with a minimum of 600 by 400.
    auto w = running.backend->window("korvo_correo");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec().title, "Korvo - Correo");
    EXPECT_EQ(w->spec().url, base + "/correo?standalone=true&token=T1");
    EXPECT_EQ(w->spec().width, 700);
    EXPECT_EQ(w->spec().height, 500);
    EXPECT_EQ(w->spec().min_width, 600);
    EXPECT_EQ(w->spec().min_height, 400);

    // Opened again: only shown, not reloaded.
    w->clear_ops();
    get("/open-module?name=correo");
    // An existing module window is shown, focused and unminimized again, with no navigate.
    EXPECT_EQ(w->ops(), (std::vector<std::string>{"show", "focus", "unminimize"}));

    get("/open-module?name=calendario");
    EXPECT_EQ(running.backend->window("korvo_calendario")->spec().width, 750);
    get("/open-module?name=Correo");
    EXPECT_EQ(running.backend->window("korvo_Correo")->spec().title, "Korvo - Modulo");

    EXPECT_EQ(get("/open-module").body, "OK");
    // With no name nothing opens: the four windows are the main one plus correo, calendario and
    // Correo.
    EXPECT_EQ(running.app->windows().size(), 4u);

    get("/open-module?name=tablero");
    // "tablero" gets no window of its own; the main window navigates to its standalone page with
    // the token and is shown and focused.
    EXPECT_EQ(main->ops(),
              (std::vector<std::string>{"navigate " + base + "/tablero?standalone=true&token=T1", "show", "focus"}));
    EXPECT_FALSE(running.backend->window("korvo_tablero"));
}

TEST_F(Loopback, DesktopCallbackStoresTheTokenAndAsksForAFolderOnce) {
    main->show();
    running.backend->queue_folder_answer(std::string("/home/u/Documentos"));
    // The token is decoded by callback_token before it is stored. With no sync_folder stored yet,
    // a picker starts on its own, and its answer is written to korvo-sync.json, polled here for up
    // to 2 s.
    EXPECT_EQ(get("/desktop-callback?token=a%40b+c%2B").body, "OK");
    EXPECT_EQ(store("korvo-auth.json")->get("token"), json("a@b c%2B"));
    EXPECT_FALSE(main->is_visible());
    ASSERT_TRUE(running.backend->wait_folder_pickers(1));
    EXPECT_EQ(running.backend->folder_pickers()[0], "Selecciona carpeta a sincronizar con Korvo");
    for (int i = 0; i < 200 && !store("korvo-sync.json")->get("sync_folder"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(store("korvo-sync.json")->get("sync_folder"), json("/home/u/Documentos"));
    // The saved file holds the token (pretty JSON).
    std::ifstream in(running.data_dir() / "korvo-auth.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(json::parse(text)["token"], "a@b c%2B");

    // A folder is chosen now: a second callback starts no picker.
    get("/desktop-callback?token=second");
    // The pause gives a wrongly started picker time to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(running.backend->folder_pickers().size(), 1u);
    EXPECT_EQ(store("korvo-auth.json")->get("token"), json("second"));
}

// The table shows what counts as a chosen folder: a stored non-empty string other than "skipped",
// even when that path no longer exists. A missing key, "", "skipped", null or a number all start
// the picker.
TEST_F(Loopback, FolderPickerStartsUnlessAFolderIsChosen) {
    struct Case {
        std::optional<json> sync_folder;
        bool picker;
    } cases[] = {
        {json("/gone/folder"), false}, {std::nullopt, true}, {json(""), true},
        {json("skipped"), true},       {json(nullptr), true}, {json(3), true},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        auto s = store("korvo-sync.json");
        if (c.sync_folder) s->set("sync_folder", *c.sync_folder);
        else s->remove("sync_folder");
        get("/desktop-callback?token=");
        if (c.picker) {
            ++expected;
            running.backend->wait_folder_pickers(expected);
            // Waiting for the picker task to end keeps one case's picker from overlapping the next
            // callback, which would then start none.
            while (lib::sync_folder_picker_running(*running.app))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        EXPECT_EQ(running.backend->folder_pickers().size(), expected) << (c.sync_folder ? c.sync_folder->dump() : "missing");
    }
    // A cancelled picker stores "skipped"; an empty token is a token too.
    for (int i = 0; i < 200 && store("korvo-sync.json")->get("sync_folder") != json("skipped"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(store("korvo-sync.json")->get("sync_folder"), json("skipped"));
    EXPECT_EQ(store("korvo-auth.json")->get("token"), json(""));
    // A callback with no token parameter at all still answers OK.
    EXPECT_EQ(get("/desktop-callback").body, "OK");
}

// Clients that send their request a byte at a time, or nothing at all, hold
// no one else up: the endpoint answers a well-formed request while 200 of
// them are open, and drops them when their time for the head is up.
TEST_F(Loopback, SlowClientsDoNotHoldTheEndpoint) {
    std::vector<test::Connection> slow;
    // The 200 connections are opened before the trickle starts. The even-indexed half then gets
    // one byte about every 200 ms, and the odd half gets nothing.
    for (int i = 0; i < 200; ++i) slow.push_back(test::Connection::open(port));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string head = "GET /show-panel HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
        for (std::size_t at = 0; !stop; ++at) {
            // Once the head text runs out the trickle keeps sending 'a', so the X-Slow header line
            // never ends.
            for (std::size_t i = 0; i < slow.size(); i += 2) slow[i].send(std::string(1, at < head.size() ? head[at] : 'a'));
            // The pause is split into 10 ms steps so that a stop is noticed quickly.
            for (int w = 0; w < 20 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/show-panel").status, 200);
    // Trickling and silent connections alike must have been closed by the endpoint, so a time
    // limit applies to the whole head, not only to gaps between bytes.
    for (auto& c : slow) EXPECT_TRUE(c.closed_by_peer()) << "a slow client was never dropped";
    stop = true;
    trickle.join();
}

// A flood of browser-login hand-overs opens one folder picker, not one each.
TEST_F(Loopback, AFloodOfCallbacksOpensOneFolderPicker) {
    // Held pickers stay open, so every later callback arrives while one picker is running.
    running.backend->hold_folder_pickers(true);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(get("/desktop-callback?token=t" + std::to_string(i)).status, 200);
    ASSERT_TRUE(running.backend->wait_folder_pickers(1));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/desktop-callback?token=late").status, 200);
    EXPECT_EQ(running.backend->folder_pickers().size(), 1u);
    // Tokens keep being stored while the picker is open; only a second picker is refused.
    EXPECT_EQ(store("korvo-auth.json")->get("token"), json("late"));
    running.backend->hold_folder_pickers(false);
    while (lib::sync_folder_picker_running(*running.app)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    get("/desktop-callback?token=after");  // closed: the next one may open a picker again
    // Once the held picker is released and its task has ended, a new callback can start a second
    // picker.
    EXPECT_TRUE(running.backend->wait_folder_pickers(2));
}

// What a browser sends when a page elsewhere reaches the endpoint: only a
// top-level navigation (the browser login's own road) may store a token; an
// image, a script or a fetch from another site is refused and stores nothing.
TEST_F(Loopback, CrossSiteBrowserRequestsOnlyAsTopLevelNavigations) {
    // The table fixes the rule: cross-site requests are admitted only as top-level document
    // navigations, and an unknown Sec-Fetch-Site value is refused. Same-site, same-origin, "none"
    // and requests with no fetch metadata are admitted.
    struct Case {
        std::string name, site, mode, dest;
        bool admitted;
    } cases[] = {
        {"img_from_another_site", "cross-site", "no-cors", "image", false},
        {"no_cors_fetch_from_another_site", "cross-site", "no-cors", "empty", false},
        {"script_from_another_site", "cross-site", "no-cors", "script", false},
        {"frame_of_another_site", "cross-site", "navigate", "iframe", false},
        {"navigation_to_an_object", "cross-site", "navigate", "object", false},
        {"unknown_site_value", "some-future-value", "no-cors", "image", false},
        {"top_level_navigation_from_another_site", "cross-site", "navigate", "document", true},
        {"typed_into_the_address_bar", "none", "navigate", "document", true},
        {"same_site_fetch", "same-site", "cors", "empty", true},
        {"same_origin_fetch", "same-origin", "cors", "empty", true},
        {"no_fetch_metadata", "", "", "", true},
    };
    for (const auto& c : cases) {
        // Resetting the token in each case lets the check tell an admitted request, which stores
        // the case name, from a refused one.
        store("korvo-auth.json")->set("token", "before");
        std::string headers;
        if (!c.site.empty()) headers += "Sec-Fetch-Site: " + c.site + "\r\n";
        if (!c.mode.empty()) headers += "Sec-Fetch-Mode: " + c.mode + "\r\n";
        if (!c.dest.empty()) headers += "Sec-Fetch-Dest: " + c.dest + "\r\n";
        auto r = test::raw_get(port, "/desktop-callback?token=" + c.name, host(), headers);
        running.backend->sync();
        EXPECT_EQ(r.status, c.admitted ? 200 : 500) << c.name;
        EXPECT_EQ(store("korvo-auth.json")->get("token"), json(c.admitted ? c.name : "before")) << c.name;
    }
}

TEST(LoopbackBind, APortInUseEndsTheThreadSilently) {
    test::RunningApp running;
    int port = test::free_port();
    std::thread([app = running.app, port] { lib::run_loopback_endpoint(app, port); }).detach();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 500 && test::raw_get(port, "/none", host).status == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A 500 for "/none" shows the first endpoint is running and holds the port.
    ASSERT_EQ(test::raw_get(port, "/none", host).status, 500);
    auto start = std::chrono::steady_clock::now();
    lib::run_loopback_endpoint(running.app, port);  // returns: the port is taken
    // The second call returns within 2 s instead of serving, because the bind fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A failed accept (a client that reset before it was taken, no descriptors
// left for a moment) costs that connection only: the port is kept and served
// on. A closed listener ends the serving.
TEST(LoopbackServer, AFailedAcceptKeepsThePort) {
    lib::LoopbackServer server;
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::atomic<int> failures_left{3};
    std::atomic<bool> close_listener{false};
    // The hook replaces the real accept. Its first three calls report failed without taking a
    // connection, so those clients stay queued until a later call accepts them. After
    // close_listener is set, it takes one connection, closes it and reports gone, which ends
    // serve().
    server.set_accept([&](std::intptr_t listener, std::intptr_t& connection) {
        if (failures_left > 0) {
            --failures_left;
            return platform::sys::Accepted::failed;
        }
        auto got = platform::sys::accept_connection(listener, connection);
        if (close_listener) {
            if (got == platform::sys::Accepted::connection) platform::sys::shutdown_and_close(connection);
            return platform::sys::Accepted::gone;
        }
        return got;
    });
    std::thread serving([&] { server.serve(); });
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 3; ++i) {
        auto r = test::raw_get(port, "/ping", host);
        EXPECT_EQ(r.status, 200);
    }
    // All three failures were used up, yet all three requests got their reply.
    EXPECT_EQ(failures_left, 0);
    close_listener = true;
    // The reply is not checked: this connection is closed without an answer.
    test::raw_get(port, "/ping", host);  // taken and dropped; the loop then ends
    serving.join();
}

#include "shell/loopback.hpp"
#include "shell/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "shell/shell.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/platform_fixture.hpp"
#include "support/os.hpp"
#include "support/other_user.hpp"
#include "support/raw_http.hpp"
#include "tray/tray_menu.hpp"
#include "tray/module_windows.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace korvo;
using shell::query_value;

namespace {
// Whose program holds a connection: the system's answer, except under wine,
// which names no owner of any connection, so there the test's own are taken
// for this user's.
shell::LoopbackServer::PeerCheck peer_check() {
    if (test::under_wine()) return [](std::intptr_t) { return base::sys::PeerUser::same; };
    return base::sys::connection_peer_user;
}

// The system's accept until `done`; then the connection taken is dropped
// and the listener reported gone, which ends the serving.
shell::LoopbackServer::AcceptFn accept_until(const std::atomic<bool>& done) {
    return [&done](std::intptr_t listener, std::intptr_t& connection) {
        auto got = base::sys::accept_connection(listener, connection);
        if (!done) return got;
        if (got == base::sys::Accepted::connection) base::sys::shutdown_and_close(connection);
        return base::sys::Accepted::gone;
    };
}
}  // namespace

TEST(LoopbackParsing, Routes) {
    struct Case {
        std::string target;
        shell::Route route;
    } cases[] = {
        {"/show-panel", shell::Route::ShowPanel},
        {"/show-panel?x=1", shell::Route::ShowPanel},
        {"/show-panelling/more", shell::Route::ShowPanel},
        {"/Show-panel", shell::Route::None},
        {"/open-module?name=a", shell::Route::OpenModule},
        {"/desktop-callback?token=t", shell::Route::DesktopCallback},
        {"http://127.0.0.1:29513/show-panel", shell::Route::None},
        {"", shell::Route::None},
        {"/", shell::Route::None},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::route_of(c.target), c.route) << c.target;
}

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
    EXPECT_EQ(shell::callback_token("a%40b+c"), "a@b c");
    EXPECT_EQ(shell::callback_token("%2B%20%4"), "%2B%20%4");
    EXPECT_EQ(shell::callback_token("%40%40++"), "@@  ");
    EXPECT_EQ(shell::callback_token(""), "");
    struct Row {
        std::string name, title;
        double w, h;
    } rows[] = {{"correo", "Correo", 700, 500},         {"mensajes", "Mensajes", 700, 500},
                {"calendario", "Calendario", 750, 550}, {"Correo", "Modulo", 700, 500},
                {"", "Modulo", 700, 500},               {"tareas", "Modulo", 700, 500}};
    for (const auto& r : rows) {
        auto m = shell::module_window_row(r.name);
        EXPECT_EQ(m.title, r.title);
        EXPECT_EQ(m.width, r.w);
        EXPECT_EQ(m.height, r.h);
    }
}

// The endpoint on a free port against a headless application.
class Loopback : public ::testing::Test {
protected:
    Loopback() : running(options()) {}
    test::RunningApp::Options options() {
        test::RunningApp::Options o;
        o.platform = browser;
        o.runtime = std::make_shared<fw::Runtime>(clock);
        return o;
    }
    void SetUp() override {
        port = test::free_port();
        std::thread([app = running.app, p = port] { shell::run_loopback_endpoint(app, p, peer_check()); }).detach();
        ASSERT_TRUE(test::eventually([&] { return test::raw_get(port, "/none", host()).status != 0; }));
        main = running.main_window();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    test::RawReply get(const std::string& target) {
        auto r = test::raw_get(port, target, host());
        running.backend->sync();
        return r;
    }
    std::shared_ptr<fw::Store> store(const std::string& name) { return fw::open_store(*running.app, name); }
    // A request of the service's own page in the user's browser (a fetch).
    test::RawReply from_service(const std::string& target) {
        auto r = test::raw_get(port, target, host(), "Origin: " + base + "\r\n");
        running.backend->sync();
        return r;
    }
    // A top-level navigation of the user's browser, from whatever site.
    test::RawReply navigation(const std::string& target) {
        auto r = test::raw_get(port, target, host(),
                               "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n");
        running.backend->sync();
        return r;
    }
    // Waits until the runtime's tasks (a question and what follows it) are done.
    void settle() {
        EXPECT_TRUE(test::eventually([&] { return running.app->runtime().running() == 0; }));
        running.backend->sync();
    }

    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::RealAndRuns);
    std::shared_ptr<test::RecordingPlatform> browser = std::make_shared<test::RecordingPlatform>();
    test::RunningApp running;
    int port = 0;
    std::shared_ptr<fw::headless::HeadlessWindow> main;
    const std::string base = "http://127.0.0.1:29600";
};

TEST_F(Loopback, RepliesAndRequestChecks) {
    auto ok = get("/show-panel");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "OK");
    EXPECT_NE(ok.head.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos);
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
    for (auto c : cases) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"HOST", host()}, {"PORT", std::to_string(port)}})
            for (std::size_t p; (p = c.request.find(from)) != std::string::npos;) c.request.replace(p, from.size(), to);
        auto r = test::raw_http(port, c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_NE(r.head.find("\r\nServer: korvo-desktop/"), std::string::npos) << c.request;
        EXPECT_NE(r.head.find("\r\nDate: "), std::string::npos) << c.request;
        if (c.status == 500) {
            EXPECT_EQ(r.body, "") << c.request;
        }
    }
}

TEST_F(Loopback, ShowPanel) {
    get("/show-panel?from=test");
    EXPECT_EQ(main->ops(), (std::vector<std::string>{"navigate " + base + "/inicio", "show", "focus", "unminimize"}));
    EXPECT_TRUE(main->is_visible());
}

TEST_F(Loopback, OpenModule) {
    store(config::auth_store_file)->set("token", "T1");
    EXPECT_EQ(get("/open-module?name=correo&x=1").body, "OK");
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
    EXPECT_EQ(w->ops(), (std::vector<std::string>{"show", "focus", "unminimize"}));

    get("/open-module?name=calendario");
    EXPECT_EQ(running.backend->window("korvo_calendario")->spec().width, 750);
    get("/open-module?name=Correo");
    EXPECT_EQ(running.backend->window("korvo_Correo")->spec().title, "Korvo - Modulo");

    EXPECT_EQ(get("/open-module").body, "OK");
    EXPECT_EQ(running.app->windows().size(), 4u);

    get("/open-module?name=tablero");
    EXPECT_EQ(main->ops(),
              (std::vector<std::string>{"navigate " + base + "/tablero?standalone=true&token=T1", "show", "focus"}));
    EXPECT_FALSE(running.backend->window("korvo_tablero"));
}

// Module windows asked for by the dozen: one per name, no more than the bound
// open at once, and a second ask of a name shows the window that is open.
// The endpoint answers each at once, even while the main thread, where the
// windows are made, is busy.
TEST_F(Loopback, ModuleWindowsAreBoundedAndNeverHoldTheEndpoint) {
    struct Busy {
        std::promise<void> done;
        ~Busy() { done.set_value(); }
    };
    {
        Busy busy;
        running.app->post([until = busy.done.get_future().share()] { until.wait(); });
        for (int i = 0; i < 60; ++i) {
            auto r = test::raw_get(port, "/open-module?name=pw/" + std::to_string(i), host());
            ASSERT_EQ(r.status, 200) << i;
            ASSERT_EQ(r.body, "OK");
        }
    }
    running.backend->sync();
    auto modules = [&] {
        std::size_t n = 0;
        for (const auto& w : running.app->windows()) n += w->label().rfind("korvo_", 0) == 0;
        return n;
    };
    EXPECT_EQ(modules(), tray::max_module_windows);
    auto first = running.backend->window("korvo_pw/0");
    ASSERT_TRUE(first);
    first->clear_ops();
    get("/open-module?name=pw/0");
    EXPECT_EQ(first->ops(), (std::vector<std::string>{"show", "focus", "unminimize"}));
    get("/open-module?name=correo");
    EXPECT_FALSE(running.backend->window("korvo_correo"));
    EXPECT_EQ(modules(), tray::max_module_windows);
}

TEST_F(Loopback, DesktopCallbackStoresTheTokenAndAsksForAFolderOnce) {
    main->show();
    running.backend->queue_folder_answer(std::string("/home/u/Documentos"));
    EXPECT_EQ(from_service("/desktop-callback?token=a%40b+c%2B").body, "OK");
    EXPECT_EQ(store(config::auth_store_file)->get("token"), json("a@b c%2B"));
    EXPECT_FALSE(main->is_visible());
    ASSERT_TRUE(running.backend->wait_folder_pickers(1));
    EXPECT_EQ(running.backend->folder_pickers()[0], "Selecciona carpeta a sincronizar con Korvo");
    EXPECT_TRUE(test::eventually([&] { return store(config::sync_store_file)->get("sync_folder").has_value(); }));
    EXPECT_EQ(store(config::sync_store_file)->get("sync_folder"), json("/home/u/Documentos"));
    // The saved file holds the token (pretty JSON).
    std::ifstream in(running.data_dir() / config::auth_store_file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(json::parse(text)["token"], "a@b c%2B");

    // A folder is chosen now: a second callback starts no picker. The
    // callback decides before it answers, and a picker it started would be
    // running until its dialog was asked for.
    from_service("/desktop-callback?token=second");
    ASSERT_TRUE(test::eventually([&] { return !shell::sync_folder_picker_running(*running.app); }));
    EXPECT_EQ(running.backend->folder_pickers().size(), 1u);
    EXPECT_EQ(store(config::auth_store_file)->get("token"), json("second"));
}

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
        auto s = store(config::sync_store_file);
        if (c.sync_folder) s->set("sync_folder", *c.sync_folder);
        else s->remove("sync_folder");
        from_service("/desktop-callback?token=");
        if (c.picker) {
            ++expected;
            running.backend->wait_folder_pickers(expected);
        }
        // The callback decides before it answers; a picker it started runs
        // until its dialog has been asked for.
        ASSERT_TRUE(test::eventually([&] { return !shell::sync_folder_picker_running(*running.app); }));
        EXPECT_EQ(running.backend->folder_pickers().size(), expected) << (c.sync_folder ? c.sync_folder->dump() : "missing");
    }
    // A cancelled picker stores "skipped"; an empty token is a token too.
    EXPECT_TRUE(test::eventually([&] { return store(config::sync_store_file)->get("sync_folder") == json("skipped"); }));
    EXPECT_EQ(store(config::sync_store_file)->get("sync_folder"), json("skipped"));
    EXPECT_EQ(store(config::auth_store_file)->get("token"), json(""));
    EXPECT_EQ(get("/desktop-callback").body, "OK");
}

// Clients that send their request a byte at a time, or nothing at all, hold
// no one else up: the endpoint answers a well-formed request while 200 of
// them are open, and drops them when their time for the head is up.
TEST_F(Loopback, SlowClientsDoNotHoldTheEndpoint) {
    std::vector<test::Connection> slow;
    for (int i = 0; i < 200; ++i) slow.push_back(test::Connection::open(port));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string head = "GET /show-panel HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
        for (std::size_t at = 0; !stop; ++at) {
            for (std::size_t i = 0; i < slow.size(); i += 2) slow[i].send(std::string(1, at < head.size() ? head[at] : 'a'));
            test::eventually([&] { return stop.load(); }, std::chrono::milliseconds(200));
        }
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/show-panel").status, 200);
    for (auto& c : slow) EXPECT_TRUE(c.closed_by_peer()) << "a slow client was never dropped";
    stop = true;
    trickle.join();
}

// A flood of browser-login hand-overs opens one folder picker, not one each.
TEST_F(Loopback, AFloodOfCallbacksOpensOneFolderPicker) {
    running.backend->hold_folder_pickers(true);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(from_service("/desktop-callback?token=t" + std::to_string(i)).status, 200);
    ASSERT_TRUE(running.backend->wait_folder_pickers(1));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(from_service("/desktop-callback?token=late").status, 200);
    EXPECT_EQ(running.backend->folder_pickers().size(), 1u);
    EXPECT_EQ(store(config::auth_store_file)->get("token"), json("late"));
    running.backend->hold_folder_pickers(false);
    ASSERT_TRUE(test::eventually([&] { return !shell::sync_folder_picker_running(*running.app); }));
    from_service("/desktop-callback?token=after");  // closed: the next one may open a picker again
    EXPECT_TRUE(running.backend->wait_folder_pickers(2));
}

// What a browser sends when a page reaches the endpoint: the service's own
// page (its Origin) whatever its Fetch Metadata say; otherwise only a
// top-level navigation (the browser login's own road) or a program that
// sends no Fetch Metadata. An image, a script, a frame or a fetch of any
// other page is refused and stores nothing, one on another port of this
// computer (same-site) included. A browser login is under way, so what is
// admitted is stored at once.
TEST_F(Loopback, BrowserRequestsByOriginAndFetchMetadata) {
    struct Case {
        std::string name, origin, site, mode, dest;
        bool admitted;
    } cases[] = {
        {"img_from_another_site", "", "cross-site", "no-cors", "image", false},
        {"img_from_another_port_here", "", "same-site", "no-cors", "image", false},
        {"no_cors_fetch_from_another_site", "", "cross-site", "no-cors", "empty", false},
        {"script_from_another_site", "", "cross-site", "no-cors", "script", false},
        {"frame_of_another_site", "", "cross-site", "navigate", "iframe", false},
        {"frame_of_another_port_here", "", "same-site", "navigate", "iframe", false},
        {"navigation_to_an_object", "", "cross-site", "navigate", "object", false},
        {"unknown_site_value", "", "some-future-value", "no-cors", "image", false},
        {"same_site_fetch", "", "same-site", "cors", "empty", false},
        {"same_origin_fetch", "", "same-origin", "cors", "empty", false},
        {"only_a_site_header", "", "cross-site", "", "", false},
        {"fetch_of_another_site", "http://127.0.0.1:29601", "cross-site", "cors", "empty", false},
        {"navigation_with_another_origin", "http://evil.test", "cross-site", "navigate", "document", false},
        {"top_level_navigation_from_another_site", "", "cross-site", "navigate", "document", true},
        {"typed_into_the_address_bar", "", "none", "navigate", "document", true},
        {"no_fetch_metadata", "", "", "", "", true},
        {"fetch_of_the_service_elsewhere", "http://127.0.0.1:29600", "cross-site", "cors", "empty", true},
        {"fetch_of_the_service_here", "http://127.0.0.1:29600", "same-site", "cors", "empty", true},
        {"service_without_metadata", "http://127.0.0.1:29600", "", "", "", true},
    };
    for (const auto& c : cases) {
        store(config::auth_store_file)->set("token", "before");
        running.app->open_in_browser(base + "/browser-login");
        std::string headers;
        if (!c.origin.empty()) headers += "Origin: " + c.origin + "\r\n";
        if (!c.site.empty()) headers += "Sec-Fetch-Site: " + c.site + "\r\n";
        if (!c.mode.empty()) headers += "Sec-Fetch-Mode: " + c.mode + "\r\n";
        if (!c.dest.empty()) headers += "Sec-Fetch-Dest: " + c.dest + "\r\n";
        auto r = test::raw_get(port, "/desktop-callback?token=" + c.name, host(), headers);
        running.backend->sync();
        EXPECT_EQ(r.status, c.admitted ? 200 : 500) << c.name;
        EXPECT_EQ(store(config::auth_store_file)->get("token"), json(c.admitted ? c.name : "before")) << c.name;
    }
    EXPECT_TRUE(running.backend->message_dialogs().empty());
}

// The service page's CORS preflight before a fetch gets the answer a browser
// needs to send it to a private address; the route itself waits for the
// request that follows. One from elsewhere is refused.
TEST_F(Loopback, ThePreflightOfTheServicesPage) {
    auto preflight = [&](const std::string& origin) {
        return test::raw_http(port, "OPTIONS /desktop-callback?token=early HTTP/1.1\r\nHost: " + host() +
                                        "\r\nOrigin: " + origin +
                                        "\r\nAccess-Control-Request-Method: GET\r\n"
                                        "Access-Control-Request-Headers: content-type\r\n"
                                        "Access-Control-Request-Private-Network: true\r\nConnection: close\r\n\r\n");
    };
    auto r = preflight(base);
    EXPECT_EQ(r.status, 200);
    for (const char* h : {"Access-Control-Allow-Origin: http://127.0.0.1:29600", "Access-Control-Allow-Private-Network: true",
                          "Access-Control-Allow-Headers: content-type", "Access-Control-Allow-Methods: GET"})
        EXPECT_NE(r.head.find(h), std::string::npos) << h << "\n" << r.head;
    running.backend->sync();
    EXPECT_FALSE(store(config::auth_store_file)->get("token"));
    EXPECT_EQ(preflight("http://evil.test").status, 500);
    EXPECT_EQ(from_service("/desktop-callback?token=after-the-preflight").status, 200);
    EXPECT_EQ(store(config::auth_store_file)->get("token"), json("after-the-preflight"));
}

// A browser login is under way from the moment the client hands an address
// on the service's origin to the system's browser until a token comes or 10
// minutes pass. A navigation that brings a token outside it stores nothing
// until the user says "Aceptar" to the question.
TEST_F(Loopback, ATokenNoLoginAskedForWaitsForTheUsersYes) {
    store(config::sync_store_file)->set("sync_folder", "/home/u/Korvo");
    main->show();
    auto token = [&] { return store(config::auth_store_file)->get("token"); };

    // None under way: asked, and closing the question stores nothing.
    EXPECT_EQ(navigation("/desktop-callback?token=unasked").body, "OK");
    settle();
    ASSERT_EQ(running.backend->message_dialogs().size(), 1u);
    auto q = running.backend->message_dialogs()[0];
    EXPECT_EQ(q.title, "Korvo");
    EXPECT_EQ(q.buttons, "okCancel");
    EXPECT_TRUE(q.cancel_by_default);
    EXPECT_NE(q.message.find("¿Quieres iniciar sesión con la cuenta que ha enviado el navegador?"), std::string::npos);
    EXPECT_FALSE(token());
    EXPECT_TRUE(main->is_visible());

    // "Aceptar": stored, and the callback goes on (main hidden).
    running.backend->queue_message_answer("ok");
    navigation("/desktop-callback?token=agreed");
    settle();
    EXPECT_EQ(token(), json("agreed"));
    EXPECT_FALSE(main->is_visible());

    // An address elsewhere starts no login; one on the service's origin does.
    running.app->open_in_browser("https://example.com/ayuda");
    navigation("/desktop-callback?token=after-elsewhere");
    settle();
    EXPECT_EQ(running.backend->message_dialogs().size(), 3u);
    EXPECT_EQ(token(), json("agreed"));
    running.app->open_in_browser(base + "/browser-login");
    navigation("/desktop-callback?token=under-way");
    EXPECT_EQ(token(), json("under-way"));
    // The token ended it: the next one is asked about again.
    navigation("/desktop-callback?token=second");
    settle();
    EXPECT_EQ(running.backend->message_dialogs().size(), 4u);
    EXPECT_EQ(token(), json("under-way"));

    // Ten minutes after the hand-over it is over.
    running.app->open_in_browser(base + "/browser-login");
    clock->advance(std::chrono::minutes(9) + std::chrono::seconds(59));
    navigation("/desktop-callback?token=in-time");
    EXPECT_EQ(token(), json("in-time"));
    running.app->open_in_browser(base + "/browser-login");
    clock->advance(std::chrono::minutes(10));
    navigation("/desktop-callback?token=too-late");
    settle();
    EXPECT_EQ(running.backend->message_dialogs().size(), 5u);
    EXPECT_EQ(token(), json("in-time"));
    EXPECT_EQ(browser->opened().size(), 4u);  // each hand-over reached the browser
}

// While the question is open, further unasked tokens ask nothing more and
// store nothing.
TEST_F(Loopback, OneQuestionAtATime) {
    running.backend->hold_dialogs(true);
    navigation("/desktop-callback?token=first");
    ASSERT_TRUE(running.backend->wait_message_dialogs(1));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(test::raw_get(port, "/desktop-callback?token=more", host()).status, 200);
    running.backend->queue_message_answer("ok");
    running.backend->hold_dialogs(false);
    settle();
    EXPECT_EQ(running.backend->message_dialogs().size(), 1u);
    EXPECT_EQ(store(config::auth_store_file)->get("token"), json("first"));
}

#ifndef _WIN32
// Another user of this computer (a child that has become the unprivileged
// user "nobody") sends the browser login's callback with the service's
// Origin, and then holds many idle connections. Its request is never read
// and stores nothing, each of its connections is closed at once, and a
// request of this user is answered meanwhile. Needs root to take that user.
TEST_F(Loopback, AnotherUsersProgramIsNotListenedTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
    const std::string callback = "GET /desktop-callback?token=stolen HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " +
                                 base + "\r\nConnection: close\r\n\r\n";
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const int idle = static_cast<int>(std::min<rlim_t>(1500, lim.rlim_max - 64));
    std::vector<int> sockets(static_cast<std::size_t>(idle), -1);  // made before the child, which only calls the system
    int report[2], release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    const int p = port;
    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit all{lim.rlim_max, lim.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &all);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto connect_one = [p]() {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<unsigned short>(p));
            if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(s);
                s = -1;
            }
            return s;
        };
        int out[3] = {-1, 0, 0};  // bytes of the callback's answer, idle connections made, closed by the endpoint
        if (int c = connect_one(); c >= 0) {
            out[0] = 0;
            (void)!::send(c, callback.data(), callback.size(), MSG_NOSIGNAL);
            char buf[256];
            for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) out[0] += static_cast<int>(n);
            ::close(c);
        }
        for (auto& s : sockets)
            if ((s = connect_one()) >= 0) ++out[1];
        for (int s : sockets) {
            pollfd w{s, POLLIN, 0};
            char b;
            if (s >= 0 && ::poll(&w, 1, 60000) == 1 && ::recv(s, &b, 1, 0) <= 0) ++out[2];
        }
        (void)!::write(report[1], out, sizeof out);
        char r;
        (void)!::read(release[0], &r, 1);  // its connections stay open until then
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    struct Child {
        pid_t pid;
        int release;
        ~Child() {
            (void)!::write(release, "x", 1);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } child{pid, release[1]};
    ::close(report[1]);
    ::close(release[0]);
    int got[3] = {};
    ASSERT_EQ(::read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got)) << "the other user's program failed";
    ::close(report[0]);

    EXPECT_EQ(get("/show-panel").status, 200) << "this user's request while the other's connections are open";
    EXPECT_EQ(got[0], 0) << "the other user's request was answered";
    EXPECT_FALSE(store(config::auth_store_file)->get("token")) << "the other user's token was stored";
    EXPECT_EQ(got[1], idle);
    EXPECT_EQ(got[2], got[1]) << "connections of the other user were kept";
    EXPECT_EQ(from_service("/desktop-callback?token=mine").status, 200);
    EXPECT_EQ(store(config::auth_store_file)->get("token"), json("mine"));
}

// Another user's program connects and closes again at once, as fast as 128
// threads can: this user's requests are answered meanwhile, one after
// another, each within a second or so. (The system's own queue of the port
// may still overflow now and then under such a flood, and a connection whose
// first packet it drops tries again after a second; the bound allows that
// once more.)
TEST_F(Loopback, AnotherUsersFloodOfConnectionsHoldsNoneOfThisUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
    test::OtherUsersConnectFlood flood(port, 128);
    ASSERT_TRUE(flood.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood under way
    for (int i = 0; i < 10; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/show-panel").status, 200) << i;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 3000) << "request " << i << " through the flood";
    }
    long connects = flood.stop();
    std::cout << "the other user's connects meanwhile: " << connects << "\n";
    EXPECT_GT(connects, 0);
}
#endif

TEST(LoopbackBind, APortInUseEndsTheThreadSilently) {
    test::RunningApp running;
    int port = test::free_port();
    std::thread([app = running.app, port] { shell::run_loopback_endpoint(app, port, peer_check()); }).detach();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(test::eventually([&] { return test::raw_get(port, "/none", host).status != 0; }));
    ASSERT_EQ(test::raw_get(port, "/none", host).status, 500);
    auto start = std::chrono::steady_clock::now();
    shell::run_loopback_endpoint(running.app, port, peer_check());  // returns: the port is taken
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// While another program holds the endpoint's port (the start went on as a
// first instance beside another user's program there), no browser login
// starts: the service would hand its token to that program. The page's
// shell open of an address on the service's origin and a window's hand-over
// of one answer an error, the user is told once, and addresses elsewhere
// still open.
TEST(LoopbackBind, WhileAnotherProgramHoldsThePortNoBrowserLoginStarts) {
    auto browser = std::make_shared<test::RecordingPlatform>();
    test::RunningApp::Options o;
    o.platform = browser;
    test::RunningApp running(o);
    httplib::Server squatter;
    int port = squatter.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread squatting([&] { squatter.listen_after_bind(); });
    shell::run_loopback_endpoint(running.app, port, peer_check());  // returns: the port is held
    auto settle = [&] {
        EXPECT_TRUE(test::eventually([&] { return running.app->runtime().running() == 0; }));
        running.backend->sync();
    };

    auto main = running.main_window();
    const std::string login = "http://127.0.0.1:29600/browser-login";
    auto first = main->call("plugin:shell|open", {{"path", login}});
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.value, "the browser login cannot be used: another program holds the application's loopback port");
    running.app->open_externally(login + "?desde=ventana");
    EXPECT_FALSE(main->call("plugin:shell|open", {{"path", login}}).ok);
    settle();
    EXPECT_TRUE(browser->opened().empty()) << browser->opened()[0];
    EXPECT_FALSE(running.app->service_page_opened_in_browser());
    ASSERT_EQ(running.backend->message_dialogs().size(), 1u) << "told once";
    auto told = running.backend->message_dialogs()[0];
    EXPECT_EQ(told.title, "Korvo");
    EXPECT_EQ(told.message, shell::endpoint_held_elsewhere_notice(port).message);
    EXPECT_NE(told.message.find("otro usuario"), std::string::npos) << told.message;
    EXPECT_NE(told.message.find(std::to_string(port)), std::string::npos) << told.message;

    EXPECT_TRUE(main->call("plugin:shell|open", {{"path", "https://example.com/ayuda"}}).ok);
    EXPECT_EQ(browser->opened(), std::vector<std::string>{"https://example.com/ayuda"});
    squatter.stop();
    squatting.join();
}

// A failed accept (a client that reset before it was taken, no descriptors
// left for a moment) costs that connection only: the port is kept and served
// on. A closed listener ends the serving.
TEST(LoopbackServer, AFailedAcceptKeepsThePort) {
    shell::LoopbackServer server;
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::atomic<int> failures_left{3};
    std::atomic<bool> close_listener{false};
    server.set_accept([&, accept = accept_until(close_listener)](std::intptr_t listener, std::intptr_t& connection) {
        if (failures_left > 0) {
            --failures_left;
            return base::sys::Accepted::failed;
        }
        return accept(listener, connection);
    });
    std::thread serving([&] { server.serve(); });
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 3; ++i) {
        auto r = test::raw_get(port, "/ping", host);
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(failures_left, 0);
    close_listener = true;
    test::raw_get(port, "/ping", host);  // taken and dropped; the loop then ends
    serving.join();
}

// A connection whose thread cannot be made (the system's thread limit) is
// closed unanswered; the endpoint serves the next ones.
TEST(LoopbackServer, AThreadThatCannotBeMadeCostsOnlyItsConnection) {
    shell::LoopbackServer server;
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::atomic<int> refusals_left{2};
    std::atomic<bool> done{false};
    server.set_accept(accept_until(done));
    server.set_thread_start([&](std::function<void()> fn) {
        if (refusals_left > 0) {
            --refusals_left;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(std::move(fn)).detach();
    });
    std::thread serving([&] { server.serve(); });
    std::string host = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(test::raw_get(port, "/ping", host).status, 0);
    EXPECT_EQ(test::raw_get(port, "/ping", host).status, 0);
    auto r = test::raw_get(port, "/ping", host);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "pong");
    done = true;
    test::raw_get(port, "/ping", host);  // taken and dropped; the loop then ends
    serving.join();
}

// At most a fixed number of connections are held at a time, running or
// waiting for a thread; the ones beyond are closed unread.
TEST(LoopbackServer, ConnectionsBeyondTheBoundAreClosedUnread) {
    shell::LoopbackServer server(std::chrono::seconds(120), 2, 3);
    server.set_peer_check(peer_check());
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::atomic<bool> done{false};
    server.set_accept(accept_until(done));
    std::thread serving([&] { server.serve(); });
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::vector<test::Connection> held;
    for (int i = 0; i < 5; ++i) held.push_back(test::Connection::open(port));
    // The first three are held (two on threads, one waiting) before any
    // request is sent; the last two are closed as they come.
    EXPECT_TRUE(held[4].closed_by_peer());
    for (auto& c : held) c.send("GET /ping HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
        std::string r = held[static_cast<std::size_t>(i)].reply();
        if (i < 3)
            EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << r;
        else
            EXPECT_EQ(r, "") << i;
    }
    EXPECT_EQ(test::raw_get(port, "/ping", host).status, 200);  // room again
    done = true;
    test::raw_get(port, "/ping", host);  // taken and dropped; the loop then ends
    serving.join();
}

// The tray's panel item says "⏹ Panel" only while the panel it showed is up:
// a browser login, a login on the page and the page's own button hide the
// window, and the item reads "▶ Panel" again, as after closing it.
TEST_F(Loopback, ThePanelItemFollowsTheWindowThatALoginHides) {
    running.app->run_on_main([&] { tray::build_tray(running.app); });
    auto tray = running.backend->tray();
    ASSERT_NE(tray, nullptr);
    store(config::sync_store_file)->set("sync_folder", "/gone/folder");  // chosen: no picker
    const std::function<void()> roads[] = {
        [&] { EXPECT_EQ(from_service("/desktop-callback?token=t").body, "OK"); },
        [&] { EXPECT_EQ(main->call("logged_in", {{"token", "t"}}).value, true); },
        [&] { EXPECT_EQ(main->call("hide_main_window", json::object()).value, true); },
    };
    for (std::size_t i = 0; i < std::size(roads); ++i) {
        running.backend->post([&] { tray->click("panel"); });
        running.backend->sync();
        ASSERT_TRUE(main->is_visible()) << i;
        ASSERT_EQ(tray->item_text("panel"), tray::panel_shown_text) << i;
        roads[i]();
        running.backend->sync();
        EXPECT_FALSE(main->is_visible()) << i;
        EXPECT_EQ(tray->item_text("panel"), tray::panel_text) << i;
    }
}

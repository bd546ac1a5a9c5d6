// The real program in WebKitGTK windows against pages elsewhere: what a
// window asks of another site, of the program's own endpoint and of the
// download folder, and who may log the program in.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "e2e/harness.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"
#include "support/raw_http.hpp"

using namespace korvo;
using namespace korvo::e2e;

namespace {

// Every path the foreign site was asked for.
struct ForeignRequests {
    explicit ForeignRequests(Desktop& d) {
        d.foreign().set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lk(m);
            paths.insert(req.path);
        });
    }
    bool asked(const std::string& path) {
        std::lock_guard lk(m);
        return paths.count(path) > 0;
    }
    std::mutex m;
    std::set<std::string> paths;
};

const std::string navigation_headers =
    "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";

}  // namespace

// A link of a service page to another site that the person clicks goes to
// the system's browser before the window sends anything there, and it is the
// only address of that click: what the page follows or opens during the same
// gesture goes nowhere. A link to the program's own endpoint goes nowhere at
// all.
TEST(WebBoundary, NavigationsAreDecidedBeforeTheRequestLeaves) {
    Desktop d;
    ForeignRequests foreign(d);
    d.set_script("/login", R"(
        const elsewhere = ')" + Desktop::foreign_origin() + R"(/foreign/';
        const follow = (href) => { const a = document.createElement('a'); a.href = href; document.body.appendChild(a); a.click(); };
        follow('http://127.0.0.1:29513/desktop-callback?token=from-a-window');
        await new Promise((r) => setTimeout(r, 300));
        const link = document.createElement('a');
        link.href = elsewhere + 'page';
        link.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block';
        link.addEventListener('click', () => setTimeout(() => {
            for (const more of ['more-a', 'more-b', 'more-c']) follow(elsewhere + more);
            window.open(elsewhere + 'more-window');
        }));
        document.body.appendChild(link);
        await report('ready', true);
    )");
    pid_t pid = d.start();
    ASSERT_TRUE(d.report("ready", 60s)) << d.log();
    ASSERT_TRUE(click_window_titled("Korvo by Tavemi"));
    auto opened = d.opened(1);
    ASSERT_EQ(opened, std::vector<std::string>{Desktop::foreign_origin() + "/foreign/page"}) << d.log();
    EXPECT_FALSE(d.report("loaded:/foreign/page", 1s));
    for (const char* path : {"/foreign/page", "/foreign/more-a", "/foreign/more-b", "/foreign/more-c", "/foreign/more-window"})
        EXPECT_FALSE(foreign.asked(path)) << "the foreign site received the window's request for " << path;
    // The endpoint never saw the link's request: nothing stored, nothing asked.
    EXPECT_TRUE(stored_token(d).is_null()) << stored_token(d).dump();
    EXPECT_FALSE(window_titled("Korvo"));
    EXPECT_EQ(d.opened(2, 1s).size(), 1u);
    EXPECT_TRUE(d.alive(pid));
}

// A frame of another site inside a service page hands nothing to the system's
// browser, however it navigates: links and forms of its own and of an inner
// frame, to the top, new windows, a chain of redirects to the endpoint, or a
// click of the person inside it. Its navigations load in its frames.
TEST(WebBoundary, AFrameOfAnotherSiteNeverHandsAnAddressOver) {
    Desktop d;
    d.foreign().Get("/bounce", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://localhost.:29513/desktop-callback?token=chained");
    });
    d.set_script("/login", "const frame = document.createElement('iframe'); frame.src = '" + Desktop::foreign_origin() +
                               "/foreign/frame'; frame.style.cssText = 'position:fixed;left:0;top:0;width:100vw;"
                               "height:100vh;border:0'; document.body.appendChild(frame);");
    d.set_script("/foreign/frame", R"(
        const frame = (name, src, left) => {
            const f = document.createElement('iframe');
            f.name = name;
            f.src = src;
            f.style.cssText = 'position:fixed;left:' + left + ';top:0;width:25vw;height:100vh;border:0';
            document.body.appendChild(f);
        };
        // The inner frame follows a link on itself, then says so.
        const followed = new Promise((r) => addEventListener('message', (e) => e.data === 'inner-self' && r()));
        frame('inner', '/foreign/inner', '50vw');
        frame('chain', 'about:blank', '75vw');
        await Promise.race([followed, new Promise((r) => setTimeout(r, 3000))]);
        const follow = (href, target) => {
            const a = document.createElement('a');
            a.href = href;
            a.target = target;
            document.body.appendChild(a);
            a.click();
        };
        for (const path of ['landed-a', 'landed-b', 'landed-c']) follow('/foreign/' + path, 'inner');
        follow('/bounce', 'chain');
        follow('http://127.0.0.1:29600/inicio', '_top');
        follow('/foreign/on-top', '_top');
        follow('/foreign/new-window', '_blank');
        window.open('/foreign/opened');
        const form = document.createElement('form');
        form.action = '/foreign/submitted';
        form.target = 'inner';
        document.body.appendChild(form);
        form.submit();
        await new Promise((r) => setTimeout(r, 1500));
        // Then a link the person clicks, on the frame's left half.
        const link = document.createElement('a');
        link.href = '/foreign/clicked';
        link.style.cssText = 'position:fixed;left:0;top:0;width:50vw;height:100vh;display:block';
        document.body.appendChild(link);
        report('tried', true);
    )");
    d.set_script("/foreign/inner", R"(
        const a = document.createElement('a');
        a.href = '/foreign/inner-self';
        document.body.appendChild(a);
        a.click();
    )");
    d.set_script("/foreign/inner-self", "parent.postMessage('inner-self', '*');");
    pid_t pid = d.start();
    ASSERT_TRUE(d.report("tried", 60s)) << d.log();
    ASSERT_TRUE(click_window_titled("Korvo by Tavemi", 0.25, 0.5));
    // The person's click loads in the frame it was made in.
    EXPECT_TRUE(d.report("loaded:/foreign/clicked")) << d.log();
    EXPECT_TRUE(d.opened(1, 2s).empty()) << d.log();
    EXPECT_TRUE(d.report("loaded:/foreign/inner-self", 1s));
    EXPECT_TRUE(stored_token(d).is_null()) << stored_token(d).dump();
    EXPECT_FALSE(window_titled("Korvo"));
    EXPECT_TRUE(d.alive(pid));
}

// A page on another port of this computer (the same site as the service)
// inside a service page: its image, its fetch and a frame of the endpoint
// store no token. A browser's top-level navigation that no login of the
// client asked for raises the question, and closing it stores nothing; once
// the client has handed the browser login to the browser, the navigation's
// token is taken at once.
TEST(WebBoundary, OnlyTheBrowserLoginTheClientStartedLogsItIn) {
    Desktop d;
    const std::string same_site = "http://127.0.0.1:29700";
    d.set_script("/login", "const frame = document.createElement('iframe'); frame.src = '" + same_site +
                               "/foreign/frame'; document.body.appendChild(frame);");
    d.set_script("/foreign/frame", std::string(callback_probes) + R"(
        const inner = document.createElement('iframe');
        inner.src = endpoint + 'from-a-frame';
        document.body.appendChild(inner);
        await new Promise((r) => setTimeout(r, 500));
        report('requests', { image, fetched });
    )");
    d.start();
    ASSERT_TRUE(d.report("requests", 60s)) << d.log();
    EXPECT_TRUE(stored_token(d).is_null()) << stored_token(d).dump();
    EXPECT_FALSE(window_titled("Korvo"));

    // No login under way: the question, answered by closing it.
    auto r = test::raw_get(shell::loopback_port, "/desktop-callback?token=unasked", "127.0.0.1:29513", navigation_headers);
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(eventually([] { return window_titled("Korvo"); })) << d.log();
    ASSERT_TRUE(close_window_titled("Korvo"));
    ASSERT_TRUE(eventually([] { return !window_titled("Korvo"); })) << d.log();
    // One question is open at a time: once a further unasked token raises a
    // question of its own, the first one's answer has been acted on.
    ASSERT_TRUE(eventually([&] {
        test::raw_get(shell::loopback_port, "/desktop-callback?token=asked-again", "127.0.0.1:29513", navigation_headers);
        return eventually([] { return window_titled("Korvo"); }, 1s);
    })) << d.log();
    EXPECT_TRUE(stored_token(d).is_null()) << stored_token(d).dump();
    EXPECT_TRUE(close_window_titled("Korvo"));
}

TEST(WebBoundary, ABrowserLoginTheClientStartedIsTakenAtOnce) {
    Desktop d;
    d.set_script("/login", R"(
        await desk.invoke('plugin:shell|open', { path: location.origin + '/browser-login' });
        report('handed-over', true);
    )");
    d.start();
    ASSERT_TRUE(d.report("handed-over", 60s)) << d.log();
    EXPECT_EQ(d.opened(1), std::vector<std::string>{d.service().base_url() + "/browser-login"});
    auto r = test::raw_get(shell::loopback_port, "/desktop-callback?token=por-el-navegador", "127.0.0.1:29513",
                           navigation_headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(eventually([&] { return stored_token(d) == json("por-el-navegador"); }, 5s)) << d.log();
    EXPECT_FALSE(window_titled("Korvo"));
}

// A frame of another site inside a service page saves nothing: neither an
// attachment it is answered with nor an <a download> it clicks. A download
// the service page starts goes to the download folder and replaces nothing.
TEST(WebBoundary, OnlyTheServicesPagesDownload) {
    Desktop d;
    d.foreign().Get("/attachment", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"evil.desktop\"");
        res.set_content("[Desktop Entry]\nExec=evil\n", "application/octet-stream");
    });
    d.service().server().Get("/informe", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"informe.txt\"");
        res.set_content("del servicio", "text/plain");
    });
    d.set_script("/login", "const frame = document.createElement('iframe'); frame.src = '" + Desktop::foreign_origin() +
                               "/foreign/frame'; document.body.appendChild(frame);");
    d.set_script("/foreign/frame", R"(
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob(['export EVIL=1\n'], { type: 'text/plain' }));
        a.download = '.xsessionrc';
        document.body.appendChild(a);
        a.click();
        const b = document.createElement('a');
        b.href = '/foreign/page';
        b.download = 'evil.desktop';
        document.body.appendChild(b);
        b.click();
        const inner = document.createElement('iframe');
        inner.src = '/attachment';
        document.body.appendChild(inner);
        await new Promise((r) => setTimeout(r, 1500));
        report('tried', true);
    )");
    std::filesystem::path downloads = d.home() / "Descargas";
    std::filesystem::create_directories(downloads);
    std::ofstream(downloads / "informe.txt") << "mío";
    d.set_env("XDG_DOWNLOAD_DIR", downloads.string());
    d.start();
    ASSERT_TRUE(d.report("tried", 60s)) << d.log();

    d.set_script("/inicio", R"(
        const a = document.createElement('a');
        a.href = '/informe';
        document.body.appendChild(a);
        a.click();
    )");
    // The start page starts a download of the service's own.
    EXPECT_EQ(test::raw_get(shell::loopback_port, "/show-panel", "127.0.0.1:29513").status, 200);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(downloads / "informe (2).txt"); }, 30s)) << d.log();
    EXPECT_TRUE(eventually([&] { return test::read_file(downloads / "informe (2).txt") == "del servicio"; }));
    EXPECT_EQ(test::read_file(downloads / "informe.txt"), "mío");
    // The frame's downloads came before the service's own: by now they would
    // be written too.
    auto listing = [&] {
        std::set<std::string> names;
        for (const auto& base : {downloads, d.home()})
            for (const auto& e : std::filesystem::directory_iterator(base)) names.insert(e.path().filename().string());
        return names;
    };
    for (const char* evil : {"evil.desktop", ".xsessionrc"}) EXPECT_EQ(listing().count(evil), 0u) << evil;
}

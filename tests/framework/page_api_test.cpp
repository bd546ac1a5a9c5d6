// The page-facing framework and plug-in commands, called by pages through the
// bridge and the gate: one table per namespace, a row per command.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <thread>

#include "framework/acl_app.hpp"
#include "framework/plugins/app_info.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/shell.hpp"
#include "support/manual_clock.hpp"

namespace korvo::acl_test {
namespace {


// One expected exchange with the gate: the command, the arguments a page sends, whether the call
// must succeed, and what it must answer. On failure the value is the exact error text the page
// receives, so a row fixes both the outcome and the wording.
struct Row {
    std::string cmd;
    json args;
    bool ok;
    json value;  // the answer, or the error text
};

// Runs the rows in the order given, each from the window `label` (by default "main") at the same
// `page` address. Later rows therefore see the state earlier rows left behind: is_visible answers
// false before show and true after it. SCOPED_TRACE tags any failure with the command and its
// arguments.
void check_rows(RunningApp& g, const std::vector<Row>& rows, const std::string& label = "main") {
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cmd + " " + r.args.dump());
        auto a = g.call(label, page, r.cmd, r.args);
        // ok and value are checked separately. A refusal with the right text but the wrong outcome
        // still fails, and the printed value shows what came back instead.
        EXPECT_EQ(a.ok, r.ok) << a.value;
        EXPECT_EQ(a.value, r.value);
    }
}

// The argument error for an absent required key. The command appears twice, once in backticks and
// once bare: missing("plugin:path|is_absolute", "path") gives "invalid args `path` for command
// `plugin:path|is_absolute`: command plugin:path|is_absolute missing required key path".
std::string missing(const std::string& cmd, const std::string& key) {
    return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd + " missing required key " + key;
}

// Fixed answers of the app namespace. register_listener answers with the handler number it was
// given (7). Commands of the same namespace that the tables leave out come back with the ACL text
// rather than an argument or platform error.
TEST(PageApi, AppCommands) {
    RunningApp g{gate()};
    // "a b" below fails on its space, which is not in the listed set.
    const std::string bad_event = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
    check_rows(g, {
        {"plugin:app|version", {}, true, "1.0.0"},
        {"plugin:app|name", {}, true, "Korvo"},
        {"plugin:app|identifier", {}, true, "com.tavemi.korvo"},
        {"plugin:app|toolkit_version", {}, true, fw::toolkit_version},
        {"plugin:app|bundle_type", {}, true, nullptr},
        {"plugin:app|supports_multiple_windows", {}, true, true},
        {"plugin:app|register_listener", {{"event", "backButton"}, {"handler", 7}}, true, 7},
        {"plugin:app|register_listener", {{"event", "a b"}, {"handler", 7}}, false, bad_event},
        {"plugin:app|remove_listener", {{"event", "backButton"}, {"handler", 7}}, true, nullptr},
        {"plugin:app|remove_listener", {{"event", "backButton"}}, false, missing("plugin:app|remove_listener", "handler")},
        // Commands of the namespace that the tables do not admit.
        {"plugin:app|app_hide", {}, false, "Command plugin:app|app_hide not allowed by ACL"},
        {"plugin:app|default_window_icon", {}, false, "Command plugin:app|default_window_icon not allowed by ACL"},
    });
}

// The folders are named by the XDG variables, which are Linux's.
#ifndef _WIN32
class Folders : public ::testing::Test {
protected:
    // Builds a throwaway home tree for each test and points the environment at it, so folder
    // lookups never reach the real home. Desktop and download are named by XDG variables whose
    // folders have names no default would pick, so answering with them shows the variable was
    // read. XDG_DOCUMENTS_DIR is unset, so "document" must fall back to home/Documents, which is
    // created here.
    void SetUp() override {
        root_ = base::sys::make_temp_dir("korvo-folders-");
        for (const char* d : {"home", "home/Escritorio", "home/Descargas", "home/Documents"})
            std::filesystem::create_directories(root_ / d);
        test::set_env("HOME", (root_ / "home").string());
        // appConfig answers below this folder with the app's identifier appended, as the expected
        // home/.config/com.tavemi.korvo/x shows.
        test::set_env("XDG_CONFIG_HOME", (root_ / "home/.config").string());
        // The cache sits outside home, so its answer cannot come from a home-based default.
        test::set_env("XDG_CACHE_HOME", (root_ / "cache").string());
        test::set_env("XDG_DESKTOP_DIR", (root_ / "home/Escritorio").string());
        test::set_env("XDG_DOWNLOAD_DIR", (root_ / "home/Descargas").string());
        test::unset_env("XDG_DOCUMENTS_DIR");  // the usual folder under home
        // The tmp folder is never created, yet "temp" is expected to resolve to it; resolving does
        // not require it to exist.
        test::set_env("TMPDIR", (root_ / "tmp").string());
    }
    // The error_code overload keeps a failed removal from throwing out of teardown. The
    // environment variables set in SetUp are left as they are.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // The absolute form of a path under the temporary root, which is the shape every expected
    // folder answer takes.
    std::string at(const std::string& rel) const { return (root_ / rel).string(); }
    std::filesystem::path root_;
};

TEST_F(Folders, PathCommands) {
    RunningApp g{gate()};
    // appData is compared with the app's own data folder rather than with a path under root_.
    const std::string data = (g.data_dir()).string();
    // The "path" key is added only when a path is given, so a row without one tests the bare
    // folder and not an empty relative path.
    auto dir = [](const char* name, json path = nullptr) {
        json a = {{"directory", name}};
        if (!path.is_null()) a["path"] = path;
        return a;
    };
    // Read before any call: resolve with only relative parts anchors them here, as in cwd + "/x".
    const std::string cwd = std::filesystem::current_path().string();
    // The base folder is a boundary. "a/../b.txt" stays inside and becomes b.txt, "a/.." lands
    // exactly on the base, and "..b" is a plain name. ".." and "a/../../b" step out and are
    // refused, and "/etc" is refused for being absolute. The names are case-sensitive ("Home"). In
    // resolve a later absolute part restarts the path: {"x", "/y/", "z"} gives /y/z. join of an
    // empty list and normalize of "" both give ".".
    check_rows(g, {
        {"plugin:path|resolve_directory", dir("home"), true, at("home")},
        {"plugin:path|resolve_directory", dir("desktop"), true, at("home/Escritorio")},
        {"plugin:path|resolve_directory", dir("download", "a/../b.txt"), true, at("home/Descargas/b.txt")},
        {"plugin:path|resolve_directory", dir("document"), true, at("home/Documents")},
        {"plugin:path|resolve_directory", dir("appData"), true, data},
        {"plugin:path|resolve_directory", dir("appConfig", "x/"), true, at("home/.config/com.tavemi.korvo/x")},
        {"plugin:path|resolve_directory", dir("cache"), true, at("cache")},
        {"plugin:path|resolve_directory", dir("temp"), true, at("tmp")},
        {"plugin:path|resolve_directory", dir("Home"), false, "unknown base folder `Home`"},
        {"plugin:path|resolve_directory", dir("home", "/etc"), false, "the path `/etc` must be relative to the base folder"},
        {"plugin:path|resolve_directory", dir("download", ".."), false, "the path `..` leads out of the base folder"},
        {"plugin:path|resolve_directory", dir("document", "a/../../b"), false,
         "the path `a/../../b` leads out of the base folder"},
        {"plugin:path|resolve_directory", dir("download", "a/.."), true, at("home/Descargas")},
        {"plugin:path|resolve_directory", dir("download", "..b"), true, at("home/Descargas/..b")},
        {"plugin:path|resolve_directory", {{"directory", 3}}, false,
         "invalid args `directory` for command `plugin:path|resolve_directory`: invalid type: integer `3`, expected a string"},
        {"plugin:path|resolve", {{"paths", {"/a", "b", "../c"}}}, true, "/a/c"},
        {"plugin:path|resolve", {{"paths", {"x", "/y/", "z"}}}, true, "/y/z"},
        {"plugin:path|resolve", {{"paths", {"x"}}}, true, cwd + "/x"},
        {"plugin:path|resolve", {{"paths", "x"}}, false,
         "invalid args `paths` for command `plugin:path|resolve`: invalid type: string \"x\", expected a sequence"},
        {"plugin:path|normalize", {{"path", "/a//b/./c/../d/"}}, true, "/a/b/d"},
        {"plugin:path|normalize", {{"path", ""}}, true, "."},
        {"plugin:path|normalize", {{"path", "a/.."}}, true, "."},
        {"plugin:path|join", {{"paths", {"a", "b/", "../c.txt"}}}, true, "a/c.txt"},
        {"plugin:path|join", {{"paths", json::array()}}, true, "."},
        {"plugin:path|join", {{"paths", {"a", 1}}}, false,
         "invalid args `paths` for command `plugin:path|join`: invalid type: integer `1`, expected a string"},
        {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, true, "/a/b"},
        {"plugin:path|dirname", {{"path", "/a/b/"}}, true, "/a"},
        {"plugin:path|dirname", {{"path", "c.txt"}}, true, "."},
        {"plugin:path|dirname", {{"path", "/"}}, true, "/"},
        {"plugin:path|dirname", {{"path", ""}}, false, "the path is empty"},
        {"plugin:path|basename", {{"path", "/a/b/informe.pdf"}}, true, "informe.pdf"},
        {"plugin:path|basename", {{"path", "/a/b/informe.pdf"}, {"ext", ".pdf"}}, true, "informe"},
        {"plugin:path|basename", {{"path", "/a/.pdf"}, {"ext", ".pdf"}}, true, ".pdf"},
        {"plugin:path|basename", {{"path", "/a/b/"}}, true, "b"},
        {"plugin:path|basename", {{"path", "/"}}, false, "the path `/` has no file name"},
        {"plugin:path|extname", {{"path", "foto.tar.gz"}}, true, "gz"},
        {"plugin:path|extname", {{"path", "/a/LEEME"}}, true, ""},
        {"plugin:path|extname", {{"path", "/a/.bashrc"}}, true, ""},
        {"plugin:path|is_absolute", {{"path", "/a"}}, true, true},
        {"plugin:path|is_absolute", {{"path", "a/b"}}, true, false},
        {"plugin:path|is_absolute", json::object(), false, missing("plugin:path|is_absolute", "path")},
    });
}

// No document folder in the user's list and none under home: unknown. The
// download folder (like the desktop) is ~/Downloads all the same, as the
// desktop's own folder tool would make it, before it is there.
TEST_F(Folders, UnknownFolderIsAnError) {
    // SetUp made no home/Downloads, so with the variable gone the download folder has neither a
    // variable nor a folder, just like document below.
    test::unset_env("XDG_DOWNLOAD_DIR");  // and no Downloads under home
    // Removes the only remaining source for "document": its variable is already unset.
    std::filesystem::remove(root_ / "home/Documents");
    // The app is started only after the environment and folders have been changed.
    RunningApp g{gate()};
    check_rows(g, {{"plugin:path|resolve_directory", {{"directory", "document"}}, false,
                    "the document folder is unknown on this system"},
                   {"plugin:path|resolve_directory", {{"directory", "download"}}, true, at("home/Downloads")}});
    // Resolving the default download folder answers its path without creating it.
    EXPECT_FALSE(std::filesystem::exists(root_ / "home/Downloads"));  // made when a file goes there
}
#endif

// Only hostname is admitted, and it answers whatever the platform reports. platform and arch, from
// the same namespace, get the ACL refusal.
TEST(PageApi, OsCommands) {
    RunningApp g{gate()};
    check_rows(g, {
        {"plugin:os|hostname", {}, true, g.platform->host_name()},
        {"plugin:os|platform", {}, false, "Command plugin:os|platform not allowed by ACL"},
        {"plugin:os|arch", {}, false, "Command plugin:os|arch not allowed by ACL"},
    });
}

// Accepted: http, https and mailto in any letter case. Refused: every other scheme, bare paths,
// option-like text, embedded spaces or newlines, and a missing or empty host or mail address. All
// refusals share one text, whichever check fails; the `with` argument has an error of its own.
TEST(PageApi, ShellOpenTakesOnlyWebAndMailAddresses) {
    RunningApp g{gate()};
    const std::string only = "only http, https and mailto addresses can be opened";
    check_rows(g, {
        {"plugin:shell|open", {{"path", "https://example.com/a?b=c#d"}}, true, nullptr},
        {"plugin:shell|open", {{"path", "HTTP://Example.COM"}}, true, nullptr},
        {"plugin:shell|open", {{"path", "mailto:ana@example.com?subject=Hola"}}, true, nullptr},
        {"plugin:shell|open", {{"path", "file:///etc/passwd"}}, false, only},
        {"plugin:shell|open", {{"path", "/usr/bin/xterm"}}, false, only},
        {"plugin:shell|open", {{"path", "--help"}}, false, only},
        {"plugin:shell|open", {{"path", "javascript:alert(1)"}}, false, only},
        {"plugin:shell|open", {{"path", "smb://host/share"}}, false, only},
        {"plugin:shell|open", {{"path", "https://example.com/a b"}}, false, only},
        {"plugin:shell|open", {{"path", "https://example.com/\n--x"}}, false, only},
        {"plugin:shell|open", {{"path", "https:"}}, false, only},
        {"plugin:shell|open", {{"path", "https:///path"}}, false, only},
        {"plugin:shell|open", {{"path", "https:example.com"}}, false, only},
        {"plugin:shell|open", {{"path", "mailto:"}}, false, only},
        {"plugin:shell|open", {{"path", "https://example.com"}, {"with", "firefox"}}, false,
         "opening with a chosen program is not supported"},
        {"plugin:shell|open", json::object(), false, missing("plugin:shell|open", "path")},
        {"plugin:shell|execute", {{"program", "sh"}}, false, "Command plugin:shell|execute not allowed by ACL"},
    });
    EXPECT_EQ(g.platform->opened(), (std::vector<std::string>{"https://example.com/a?b=c#d", "http://example.com/",
                                                              "mailto:ana@example.com?subject=Hola"}));
}

// No spelling of the program's own loopback endpoint reaches the system's
// browser, neither through a page's call nor through the windows' navigation
// policy: whoever opened it there would hand the endpoint a request of the
// page's making. A browser maps a host beyond ASCII before it reads it, so
// full-width and circled digits and the other full stops are the endpoint too.
TEST(PageApi, ShellOpenNeverHandsOverTheOwnEndpoint) {
    RunningApp g{gate()};
    // Marks port 29513 as the app's own endpoint; every host below combined with that port must
    // count as it.
    g.app->set_own_endpoint_port(29513);
    const std::string own = "the application's own endpoint is not opened in a browser";
    std::vector<Row> rows;
    for (const char* host : {"127.0.0.1", "localhost.", "[::ffff:7f00:1]", "[::FFFF:127.0.0.1]", "127.1",
                             "2130706433", "0177.0.0.1", "0x7f.0.0.1", "LOCALHOST", "127.0.0.1.", "0.0.0.0",
                             "%31%32%37.0.0.1", "[::1]", "app.localhost", "\uff11\uff12\uff17.0.0.1",
                             "\u2460\u2461\u2466.0.0.1", "127\uff0e0\uff0e0\uff0e1", "127\u30020\u30020\u30021",
                             "127\uff610\uff610\uff611", "\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54",
                             "%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1"}) {
        // Each spelling is tried with the own port and a path, so only the host varies from one
        // row to the next.
        const std::string url = std::string("http://") + host + ":29513/desktop-callback?token=x";
        rows.push_back({"plugin:shell|open", {{"path", url}}, false, own});
        // Each spelling is checked three ways: is_own_endpoint directly here, the navigation road
        // through open_externally next, and a page's shell open in the rows.
        EXPECT_TRUE(g.app->is_own_endpoint(url)) << url;
        g.app->open_externally(url);
    }
    check_rows(g, rows);
    // Neither the open_externally calls made in the loop nor the page calls reached the platform's
    // opener.
    EXPECT_TRUE(g.platform->opened().empty());
    // Another port of this computer is another program's.
    check_rows(g, {{"plugin:shell|open", {{"path", "http://127.0.0.1:29514/"}}, true, nullptr}});
    EXPECT_EQ(g.platform->opened(), std::vector<std::string>{"http://127.0.0.1:29514/"});
}

// A window hands the system's browser so many addresses a minute at most:
// past that each is refused, saying so, until the minute has passed. Each
// window has its own count.
TEST(PageApi, ShellOpenHasABoundPerWindowAndMinute) {
    using namespace std::chrono_literals;
    // A manual clock lets the test move time by exact amounts with advance; the runtime is built
    // on it before the app so the per-minute count uses this clock.
    auto clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::Real);
    auto options = gate();
    options.runtime = std::make_shared<fw::Runtime>(clock);
    RunningApp g{options};
    // n makes each address distinct, so no two hand-overs share an address.
    int n = 0;
    // Calls from the window `label` whose page sits at service + "/" + label.
    auto open = [&](const std::string& label) {
        return g.call(label, service + "/" + label, "plugin:shell|open",
                      {{"path", "https://example.com/" + std::to_string(n++)}});
    };
    // The text hard-codes 20, so it matches only while fw::max_hand_overs_per_window_per_minute is
    // 20.
    const json past = "this window has handed 20 addresses to the system's browser in the last minute, the most it "
                      "may; try again in a minute";
    for (int i = 0; i < fw::max_hand_overs_per_window_per_minute; ++i) EXPECT_TRUE(open("main").ok) << i;
    // Every call past the bound gets the same refusal.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(open("main").value, past);
    // Another window still has its full allowance while "main" is at its bound.
    EXPECT_TRUE(open("korvo_correo").ok);
    // At 59 seconds "main" is still refused; one more second frees it, so the minute is measured
    // in full.
    clock->advance(59s);
    EXPECT_EQ(open("main").value, past);
    clock->advance(1s);
    EXPECT_TRUE(open("main").ok);
    // The bound for "main", one for korvo_correo, and one for "main" after the minute. No refused
    // call reached the platform.
    EXPECT_EQ(g.platform->opened().size(), static_cast<std::size_t>(fw::max_hand_overs_per_window_per_minute + 2));
}

// A hand-over that the system's opener reports as failed is the page's error.
TEST(PageApi, ShellOpenReportsAFailedHandOver) {
    // Records the address and then throws, so the test sees both that the hand-over was tried and
    // that the opener's message reaches the page unchanged as its error.
    struct FailingOpener : RecordingPlatform {
        void open_url(const std::string& url) override {
            RecordingPlatform::open_url(url);
            throw std::runtime_error("the system could not open the address (exit status 3)");
        }
    };
    auto failing = std::make_shared<FailingOpener>();
    RunningApp g(gate(failing));
    check_rows(g, {{"plugin:shell|open", {{"path", "https://example.com/ayuda"}}, false,
                    "the system could not open the address (exit status 3)"}});
    EXPECT_EQ(failing->opened(), std::vector<std::string>{"https://example.com/ayuda"});
}

// The same admitted commands, from a window or a page the tables do not admit.
TEST(PageApi, RefusedWindowsAndPages) {
    // Each case differs from an admitted call in one respect: the window label ("settings", or
    // "Main", which shows labels are case-sensitive), the page's port, its scheme, or its host.
    // The arguments carry both path and paths so no argument error can mask the refusal, and every
    // case must give the ACL text.
    RunningApp g{gate()};
    struct Case {
        std::string label, url, cmd;
    };
    const std::vector<Case> cases = {
        {"settings", page, "plugin:app|version"},
        {"Main", page, "plugin:os|hostname"},
        {"main", "http://127.0.0.1:29601/inicio", "plugin:shell|open"},
        {"main", "https://127.0.0.1:29600/inicio", "plugin:path|join"},
        {"korvo_correo", "http://evil.example/", "plugin:app|name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " " + c.url + " " + c.cmd);
        auto a = g.call(c.label, c.url, c.cmd, {{"path", "https://example.com"}, {"paths", {"a"}}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, json("Command " + c.cmd + " not allowed by ACL"));
    }
    // The refused shell open never reached the opener.
    EXPECT_TRUE(g.platform->opened().empty());
}

TEST(OpenableAddress, NormalisesWhatItHandsOn) {
    // The https default port 443 is dropped and the host lowercased; path and scheme stay as
    // written.
    EXPECT_EQ(fw::openable_address("https://EXAMPLE.com:443/x"), std::optional<std::string>("https://example.com/x"));
    // The scheme is lowercased for mailto as well.
    EXPECT_EQ(fw::openable_address("MAILTO:a@b.c"), std::optional<std::string>("mailto:a@b.c"));
    // A control character anywhere makes the address unopenable.
    EXPECT_EQ(fw::openable_address("https://a.b/\x7f"), std::nullopt);
    // A host beyond ASCII goes on as the browser will read it.
    EXPECT_EQ(fw::openable_address("https://\xef\xbd\x85xample.com/x"), std::optional<std::string>("https://example.com/x"));
    // A non-ASCII host goes on in its ASCII-compatible "xn--" form.
    EXPECT_EQ(fw::openable_address("https://b\xc3\xbc" "cher.de/"), std::optional<std::string>("https://xn--bcher-kva.de/"));
    EXPECT_EQ(fw::openable_address("https://a\xef\xb7\x90" "b.com/"), std::nullopt);  // no valid name
    // An empty text yields no address.
    EXPECT_EQ(fw::openable_address(""), std::nullopt);
}

}  // namespace
}  // namespace korvo::acl_test

namespace korvo::acl_test {
namespace {

// Two monitors: Left at scale 1 and Right at scale 2. Each is given as name, position, size,
// work-area position, work-area size and scale. The second argument makes Right (index 1) primary,
// and the cursor sits at (2000, 10) on Right.
TEST(PageApi, WindowCommands) {
    RunningApp g{gate()};
    auto main = g.window("main", page);
    auto correo = g.window("korvo_correo", service + "/correo");
    g.backend->set_screen({{"Left", {0, 0}, {1920, 1080}, {0, 32}, {1920, 1048}, 1},
                           {"Right", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1400}, 2}},
                          1, fw::Point{2000, 10});
    // main's window state; its inner size is not set here, yet inner_size and the webview size
    // both answer 900 by 650.
    main->change_state([](fw::WindowState& s) {
        s.inner_position = {110, 140};
        s.outer_position = {100, 100};
        s.outer_size = {920, 700};
        s.scale_factor = 1;
        s.theme = "dark";
    });
    // At x = 2100 korvo_correo lies on Right, so its current_monitor is right. Not being resizable
    // also makes its maximize toggle a no-op below.
    correo->change_state([](fw::WindowState& s) {
        s.outer_position = {2100, 50};
        s.minimized = true;
        s.resizable = false;
    });
    // The JSON shape a page receives for a monitor; the scale is answered as a floating-point
    // number.
    json left = {{"name", "Left"}, {"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}},
                 {"workArea", {{"position", {{"x", 0}, {"y", 32}}}, {"size", {{"width", 1920}, {"height", 1048}}}}},
                 {"scaleFactor", 1.0}};
    json right = {{"name", "Right"}, {"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}},
                  {"workArea", {{"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1400}}}}},
                  {"scaleFactor", 2.0}};
    const json korvo_correo = {{"label", "korvo_correo"}};
    // Rows without a label act on the calling window, "main". monitor_from_point takes fractional
    // coordinates (1920.5 lands on Right), answers null for a point on no monitor (-1), and
    // refuses a numeric string. A label with no window gives "window not found". The two
    // mobile-only queries are unsupported, and set_title and maximize are refused by the tables.
    check_rows(g, {
        {"plugin:window|title", {}, true, "Korvo by Tavemi"},
        {"plugin:window|theme", {}, true, "dark"},
        {"plugin:window|is_visible", {}, true, false},
        {"plugin:window|show", {}, true, nullptr},
        {"plugin:window|is_visible", {}, true, true},
        {"plugin:window|set_focus", {}, true, nullptr},
        {"plugin:window|is_focused", {}, true, true},
        {"plugin:window|is_minimized", korvo_correo, true, true},
        {"plugin:window|is_resizable", korvo_correo, true, false},
        {"plugin:window|unminimize", korvo_correo, true, nullptr},
        {"plugin:window|is_maximized", {}, true, false},
        {"plugin:window|internal_toggle_maximize", {}, true, nullptr},
        {"plugin:window|is_maximized", {}, true, true},
        {"plugin:window|internal_toggle_maximize", korvo_correo, true, nullptr},  // not resizable: stays
        {"plugin:window|is_maximized", korvo_correo, true, false},
        {"plugin:window|is_fullscreen", {}, true, false},
        {"plugin:window|is_decorated", {}, true, true},
        {"plugin:window|is_maximizable", {}, true, true},
        {"plugin:window|is_minimizable", {}, true, true},
        {"plugin:window|is_closable", {}, true, true},
        {"plugin:window|is_enabled", {}, true, true},
        {"plugin:window|is_always_on_top", {}, true, false},
        {"plugin:window|inner_position", {}, true, {{"x", 110}, {"y", 140}}},
        {"plugin:window|outer_position", {}, true, {{"x", 100}, {"y", 100}}},
        {"plugin:window|inner_size", {}, true, {{"width", 900}, {"height", 650}}},
        {"plugin:window|outer_size", {}, true, {{"width", 920}, {"height", 700}}},
        {"plugin:window|scale_factor", {}, true, 1.0},
        {"plugin:window|current_monitor", {}, true, left},
        {"plugin:window|current_monitor", korvo_correo, true, right},
        {"plugin:window|primary_monitor", {}, true, right},
        {"plugin:window|available_monitors", {}, true, {left, right}},
        {"plugin:window|monitor_from_point", {{"x", 1919}, {"y", 5}}, true, left},
        {"plugin:window|monitor_from_point", {{"x", 1920.5}, {"y", 5}}, true, right},
        {"plugin:window|monitor_from_point", {{"x", -1}, {"y", 5}}, true, nullptr},
        {"plugin:window|monitor_from_point", {{"x", "1"}, {"y", 5}}, false,
         "invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: string \"1\", expected a number"},
        {"plugin:window|cursor_position", {}, true, {{"x", 2000}, {"y", 10}}},
        {"plugin:window|get_all_windows", {}, true, {"korvo_correo", "main"}},
        {"plugin:window|hide", korvo_correo, true, nullptr},
        {"plugin:window|is_visible", korvo_correo, true, false},
        {"plugin:window|title", {{"label", "korvo_mensajes"}}, false, "window not found"},
        {"plugin:window|title", {{"label", 5}}, false,
         "invalid args `label` for command `plugin:window|title`: invalid type: integer `5`, expected a string"},
        {"plugin:window|activity_name", {}, false, "`plugin:window|activity_name` is not supported on this platform"},
        {"plugin:window|scene_identifier", {}, false,
         "`plugin:window|scene_identifier` is not supported on this platform"},
        {"plugin:window|set_title", {{"title", "x"}}, false, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|maximize", {}, false, "Command plugin:window|maximize not allowed by ACL"},
    });
    // Only the two actions reached korvo_correo. Queries record nothing, and the maximize toggle
    // on a window that is not resizable recorded nothing.
    EXPECT_EQ(correo->ops(), (std::vector<std::string>{"unminimize", "hide"}));
}

// Numbers from a page that become integers (pixels, milliseconds) are
// checked against what the integer holds: anything past it is refused with
// the argument error, not converted.
TEST(PageApi, NumbersOutsideTheirRangeAreRefused) {
    RunningApp g{gate()};
    // A menu resource for the popup rows; its id is taken from the answer's "rid".
    json menu = g.call("main", page, "plugin:menu|new", {{"kind", "Menu"}}).value["rid"];
    // The 32-bit signed range that pixel coordinates are checked against.
    const std::string ints = "the number lies outside -2147483648 to 2147483647";
    auto bad = [](const std::string& key, const std::string& cmd, const std::string& why) {
        return json("invalid args `" + key + "` for command `" + cmd + "`: " + why);
    };
    const std::string point = "plugin:window|monitor_from_point", popup = "plugin:menu|popup", fetch = "plugin:http|fetch";
    const std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    // connectTimeout is checked against 0 to 2147483647, negative values excluded. The URL is one
    // the scope refuses, so an admitted timeout ends at the scope check instead of a network call.
    auto timeout = [](json ms) { return json{{"clientConfig", {{"url", "http://127.0.0.1:1/"}, {"connectTimeout", ms}}}}; };
    // Past the range in either direction, including the largest u64 and -2147483649, is refused
    // with the argument error. 2147483647.9 still passes, so the fraction is not counted against
    // the bound. For popup the error names the whole `at` argument rather than its x or y.
    check_rows(g, {
        {point, {{"x", 1e300}, {"y", 5}}, false, bad("x", point, ints)},
        {point, {{"x", 5}, {"y", -3e9}}, false, bad("y", point, ints)},
        {point, {{"x", u64_max}, {"y", 5}}, false, bad("x", point, ints)},
        {point, {{"x", -2147483649LL}, {"y", 5}}, false, bad("x", point, ints)},
        {point, {{"x", 2147483647}, {"y", 2147483647.9}}, true, nullptr},
        {popup, {{"rid", menu}, {"at", {{"x", 1e300}, {"y", 0}}}}, false, bad("at", popup, ints)},
        {popup, {{"rid", menu}, {"at", {{"x", 0}, {"y", -1e20}}}}, false, bad("at", popup, ints)},
        {popup, {{"rid", menu}, {"at", {{"x", 10.7}, {"y", -20}}}}, true, nullptr},
        {fetch, timeout(u64_max), false, bad("connectTimeout", fetch, "the number lies outside 0 to 2147483647")},
        {fetch, timeout(2147483648LL), false, bad("connectTimeout", fetch, "the number lies outside 0 to 2147483647")},
        // In range, it passes on to the scope (which refuses every address here).
        {fetch, timeout(2147483647), false, "url not allowed on the configured scope: http://127.0.0.1:1/"},
    });
    // The popup's recorded point shows 10.7 arrived as 10: the fraction is dropped, not rounded.
    auto shown = g.backend->window("main")->last_popup();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->second, (fw::Point{10, -20}));
}

// A page reaches only the windows the tables admit it for: a window of
// another label is refused before it is known whether it exists, and it is
// left out of the lists.
TEST(PageApi, WindowLabelsOutsideTheTables) {
    // settings exists but main's page is not admitted for it, and "nowhere" does not exist. Both
    // get the same ACL text, so the answer does not tell whether the window is there.
    RunningApp g{gate()};
    auto main = g.window("main", page);
    auto settings = g.window("settings", service + "/ajustes");
    const std::string hidden = "Command plugin:window|show not allowed by ACL";
    check_rows(g, {
        {"plugin:window|show", {{"label", "settings"}}, false, hidden},
        {"plugin:window|show", {{"label", "nowhere"}}, false, hidden},
        {"plugin:window|close", {{"label", "settings"}}, false, "Command plugin:window|close not allowed by ACL"},
        {"plugin:webview|webview_size", {{"label", "settings"}}, false,
         "Command plugin:webview|webview_size not allowed by ACL"},
        {"plugin:window|get_all_windows", {}, true, {"main"}},
        {"plugin:webview|get_all_webviews", {}, true, {{{"label", "main"}, {"windowLabel", "main"}}}},
    });
    // No refused call reached the settings window.
    EXPECT_TRUE(settings->ops().empty());
    // The window's own page is not admitted either.
    auto a = g.call("settings", service + "/ajustes", "plugin:window|title");
    EXPECT_EQ(a.value, json("Command plugin:window|title not allowed by ACL"));
}

// Closing takes the close road: a handler that prevents it keeps the window.
TEST(PageApi, WindowCloseGoesThroughTheCloseRoad) {
    RunningApp g{gate()};
    auto correo = g.window("korvo_correo", service + "/correo");
    // Closing korvo_correo from main's page is admitted; the checks follow the backend's sync.
    ASSERT_TRUE(g.call("main", page, "plugin:window|close", {{"label", "korvo_correo"}}).ok);
    g.backend->sync();
    // No handler prevents it here: the window is gone.
    EXPECT_EQ(correo->ops(), std::vector<std::string>{"destroyed"});
    EXPECT_EQ(g.app->get_window("korvo_correo"), nullptr);
    // The label is admitted, so a page asking for it once it is closed gets "window not found" and
    // not the ACL text.
    EXPECT_EQ(g.call("main", page, "plugin:window|title", {{"label", "korvo_correo"}}).value, json("window not found"));
}

// A page's dialog belongs to the page's window and is modal for it alone:
// while it is open that window cannot close, and its page is told so.
TEST(PageApi, ADialogIsModalForItsWindowAlone) {
    RunningApp g{gate()};
    auto main = g.window("main", page);
    auto correo = g.window("korvo_correo", service + "/correo");
    // Held dialogs stay open until released. The queued "ok" is the answer the message dialog
    // gives once they are released.
    g.backend->hold_dialogs(true);
    g.backend->queue_message_answer("ok");
    // Runs the dialog call without blocking; the returned future is ready only once the dialog
    // answers.
    auto box = main->call_async("plugin:dialog|message", {{"message", "¿Seguir?"}});
    // Waits until the dialog is really shown before checking its parent and trying to close
    // windows.
    ASSERT_TRUE(g.backend->wait_message_dialogs(1));
    auto dialogs = g.backend->message_dialogs();
    ASSERT_TRUE(dialogs[0].parent);
    EXPECT_EQ(dialogs[0].parent->label(), "main");

    // True when the window was destroyed exactly once.
    auto closed = [](const std::shared_ptr<fw::headless::HeadlessWindow>& w) {
        auto ops = w->ops();
        return std::count(ops.begin(), ops.end(), "destroyed") == 1;
    };
    // main cannot close while its dialog is open; the refusal is the page's answer and main stays.
    EXPECT_EQ(g.call("main", page, "plugin:window|close").value,
              json("the window cannot close while one of its dialogs is open"));
    EXPECT_FALSE(closed(main));
    // korvo_correo has no dialog of its own and closes normally meanwhile.
    EXPECT_TRUE(g.call("main", page, "plugin:window|close", {{"label", "korvo_correo"}}).ok);
    EXPECT_TRUE(closed(correo));

    g.backend->hold_dialogs(false);
    // Releasing the dialogs lets the call finish; the ten-second wait keeps a stuck dialog from
    // hanging the test.
    ASSERT_EQ(box.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(box.get().value, json("ok"));
    // With the dialog answered, the same close on main now succeeds.
    EXPECT_TRUE(g.call("main", page, "plugin:window|close").ok);
    EXPECT_TRUE(closed(main));
}

TEST(PageApi, WebviewCommands) {
    RunningApp g{gate()};
    g.window("main", page);
    // The window is created directly through the app with developer tools on, bypassing any page.
    fw::WindowSpec spec;
    spec.label = "korvo_tablero";
    spec.url = service + "/tablero";
    spec.width = 1000;
    spec.height = 700;
    spec.devtools = true;
    // The headless type is needed to set its state and read its recorded ops.
    auto tablero = std::dynamic_pointer_cast<fw::headless::HeadlessWindow>(g.app->create_window(spec));
    tablero->change_state([](fw::WindowState& s) { s.webview_position = {0, 0}; });
    const json t = {{"label", "korvo_tablero"}};
    // The webview size follows the spec (1000 by 700) for korvo_tablero, and without a label it
    // answers for "main". Toggling developer tools works only where the spec enabled them.
    check_rows(g, {
        {"plugin:webview|get_all_webviews", {}, true,
         {{{"label", "korvo_tablero"}, {"windowLabel", "korvo_tablero"}}, {{"label", "main"}, {"windowLabel", "main"}}}},
        {"plugin:webview|webview_position", t, true, {{"x", 0}, {"y", 0}}},
        {"plugin:webview|webview_size", t, true, {{"width", 1000}, {"height", 700}}},
        {"plugin:webview|webview_size", {}, true, {{"width", 900}, {"height", 650}}},
        {"plugin:webview|internal_toggle_devtools", t, true, nullptr},
        {"plugin:webview|internal_toggle_devtools", {}, false, "the developer tools are not enabled in this window"},
        {"plugin:webview|webview_close", {}, false, "Command plugin:webview|webview_close not allowed by ACL"},
    });
    // The devtools toggle is the only operation on the window; the size and position queries
    // recorded none.
    EXPECT_EQ(tablero->ops(), std::vector<std::string>{"devtools"});
}

}  // namespace
}  // namespace korvo::acl_test

namespace korvo::acl_test {
namespace {

// An absolute path in the platform's own form, below a home folder.
std::string home_path(const std::string& name = "") {
#ifdef _WIN32
    // An absolute path in each platform's own form, so the dialog's absolute-path check accepts it
    // on either system.
    std::filesystem::path home = "C:\\Users\\u";
#else
    std::filesystem::path home = "/home/u";
#endif
    // With no name the answer is the home folder itself.
    return (name.empty() ? home : home / name).string();
}

TEST(PageApi, DialogCommands) {
    RunningApp g{gate()};
    // Answers are consumed in order, and only by dialogs that are actually shown. Rows refused for
    // their arguments take none, so the fourth file answer goes to the first save. The two later
    // messages, with no answer queued, give "ok" and "cancel", and the plain save gives null.
    g.backend->queue_message_answer("yes");
    g.backend->queue_file_answer(std::vector<std::string>{home_path("a.pdf")});
    g.backend->queue_file_answer(std::vector<std::string>{home_path("a.pdf"), home_path("b.PDF")});
    g.backend->queue_file_answer(std::nullopt);
    g.backend->queue_file_answer(std::vector<std::string>{home_path("informe.txt")});
    // Filter extensions come with and without a leading dot and in mixed case; the dialog receives
    // "pdf" and "PDF", without the dot and with the case kept.
    const json pdfs = json::array({{{"name", "PDF"}, {"extensions", {"pdf", ".PDF"}}}});
    const std::string filters_error =
        "invalid args `filters` for command `plugin:dialog|open`: expected a list of {name, extensions}";
    check_rows(g, {
        {"plugin:dialog|message", {{"message", "¿Borrar?"}, {"kind", "warning"}, {"buttons", "yesNo"}}, true, "yes"},
        {"plugin:dialog|message", {{"message", "Hecho"}, {"title", "Korvo"}}, true, "ok"},
        {"plugin:dialog|message", {{"message", "¿Seguir?"}, {"buttons", "okCancel"}}, true, "cancel"},
        {"plugin:dialog|message", {{"message", "x"}, {"kind", "question"}}, false,
         "invalid args `kind` for command `plugin:dialog|message`: unknown value `question`, expected one of info, warning, error"},
        {"plugin:dialog|message", {{"title", "x"}}, false, missing("plugin:dialog|message", "message")},
        {"plugin:dialog|open", {{"filters", pdfs}, {"defaultPath", home_path()}}, true, home_path("a.pdf")},
        {"plugin:dialog|open", {{"multiple", true}}, true, {home_path("a.pdf"), home_path("b.PDF")}},
        {"plugin:dialog|open", {{"directory", true}}, true, nullptr},
        {"plugin:dialog|open", {{"filters", "pdf"}}, false, filters_error},
        {"plugin:dialog|open", {{"filters", {{{"name", "x"}, {"extensions", {"../*"}}}}}}, false,
         "invalid args `filters` for command `plugin:dialog|open`: invalid extension `../*`"},
        {"plugin:dialog|open", {{"defaultPath", "relative/x"}}, false,
         "invalid args `defaultPath` for command `plugin:dialog|open`: `relative/x` is not an absolute path"},
        {"plugin:dialog|open", {{"multiple", "yes"}}, false,
         "invalid args `multiple` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"},
        {"plugin:dialog|save", {{"defaultPath", home_path("informe.txt")}}, true, home_path("informe.txt")},
        {"plugin:dialog|save", {}, true, nullptr},
    });
    auto boxes = g.backend->message_dialogs();
    // Three message boxes: the "question" kind and the call without a message never opened one.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].kind, "warning");
    // The first message was sent without a title, so this title is supplied by the command.
    EXPECT_EQ(boxes[0].title, "Korvo");
    auto files = g.backend->file_dialogs();
    // Five file dialogs: three opens and two saves. The refused opens never reached the backend.
    ASSERT_EQ(files.size(), 5u);
    ASSERT_EQ(files[0].filters.size(), 1u);
    EXPECT_EQ(files[0].filters[0].extensions, (std::vector<std::string>{"pdf", "PDF"}));
    EXPECT_EQ(files[0].default_path, home_path());
    EXPECT_TRUE(files[1].multiple);
    EXPECT_TRUE(files[2].directory);
    EXPECT_EQ(files[3].mode, fw::FileDialogSpec::Mode::Save);
    // The save sent without a title gets this one.
    EXPECT_EQ(files[4].title, "Guardar");
    // Each file dialog is parented to the calling window.
    for (const auto& f : files) {
        ASSERT_TRUE(f.parent);
        EXPECT_EQ(f.parent->label(), "main");
    }
}

TEST(PageApi, NotificationCommands) {
    RunningApp g{gate()};
    // An empty title is refused, not just a missing one. The permission queries all answer as
    // granted.
    std::vector<Row> rows = {
        {"plugin:notification|notify", {{"title", "Korvo"}, {"body", "Subida completa"}}, true, nullptr},
        {"plugin:notification|show", {{"title", "Solo título"}}, true, nullptr},
        {"plugin:notification|notify", {{"title", ""}}, false, "a notification needs a title"},
        {"plugin:notification|notify", {{"body", "x"}}, false, missing("plugin:notification|notify", "title")},
        {"plugin:notification|is_permission_granted", {}, true, true},
        {"plugin:notification|request_permission", {}, true, "granted"},
        {"plugin:notification|permission_state", {}, true, "granted"},
        {"plugin:notification|check_permissions", {}, true, "granted"},
    };
    // Each of these commands is refused with a platform text naming the full command, not with the
    // ACL text.
    for (const char* cmd : {"batch", "cancel", "create_channel", "delete_channel", "get_active", "get_pending",
                            "list_channels", "register_action_types", "register_listener", "remove_active"}) {
        std::string name = std::string("plugin:notification|") + cmd;
        rows.push_back({name, {}, false, "`" + name + "` is not supported on this platform"});
    }
    check_rows(g, rows);
    // The backend records title and body pairs; a notification without a body records an empty
    // one.
    EXPECT_EQ(g.backend->notifications(), (std::vector<std::pair<std::string, std::string>>{
                                              {"Korvo", "Subida completa"}, {"Solo título", ""}}));
    // From here on the backend fails every notification, and the failure's own message comes back
    // to the page unchanged.
    g.backend->fail_notifications("org.freedesktop.Notifications was not provided by any .service files");
    check_rows(g, {{"plugin:notification|notify", {{"title", "x"}}, false,
                    "org.freedesktop.Notifications was not provided by any .service files"}});
}

#ifndef _WIN32
TEST_F(Folders, AutostartCommandsShareTheTraysEntry) {
    RunningApp g{gate()};
    auto dir = root_ / "home/.config/autostart";
    // Counts the entries in the autostart folder; a folder that does not exist sets the error code
    // and counts as zero.
    auto entries = [&] {
        std::error_code ec;
        auto n = 0;
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    };
    check_rows(g, {
        {"plugin:autostart|is_enabled", {}, true, false},
        {"plugin:autostart|enable", {}, true, nullptr},
        {"plugin:autostart|is_enabled", {}, true, true},
    });
    // Enabling writes exactly one entry.
    EXPECT_EQ(entries(), 1);
    auto plugin = g.app->state<fw::AutostartPlugin>();
    // The plugin instance held by the app answers from the same entry the page's command wrote.
    EXPECT_TRUE(plugin->is_enabled());
    check_rows(g, {
        {"plugin:autostart|disable", {}, true, nullptr},
        {"plugin:autostart|is_enabled", {}, true, false},
    });
    // Disabling removes the entry.
    EXPECT_EQ(entries(), 0);
    // A folder that cannot be written: the reason comes back.
    std::filesystem::remove_all(dir);
    // A regular file where the autostart folder should be makes writing the entry fail.
    std::ofstream(dir) << "a file where the folder should be";
    auto a = g.call("main", page, "plugin:autostart|enable");
    EXPECT_FALSE(a.ok);
    // The failure text comes from the system, so only a non-empty string is required.
    EXPECT_TRUE(a.value.is_string() && !a.value.get<std::string>().empty()) << a.value;
}
#endif

// Closing a store's id saves the store and forgets the id; the program's
// store stays open.
TEST(PageApi, ResourcesCloseReleasesStores) {
    RunningApp g{gate()};
    // The store is loaded from a path relative to the data folder; its resource id is a number.
    auto rid = g.call("main", page, "plugin:store|load", {{"path", "r.json"}}).value;
    ASSERT_TRUE(rid.is_number()) << rid;
    ASSERT_TRUE(g.call("main", page, "plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", 1}}).ok);
    // The first close succeeds and the second is refused: the id is forgotten, and any other use
    // of it gets the same text. An id that never existed gets that text too, and an id sent as a
    // string fails type checking instead.
    check_rows(g, {
        {"plugin:resources|close", {{"rid", rid}}, true, nullptr},
        {"plugin:resources|close", {{"rid", rid}}, false, "resource id " + rid.dump() + " is invalid"},
        {"plugin:store|get", {{"rid", rid}, {"key", "k"}}, false, "resource id " + rid.dump() + " is invalid"},
        {"plugin:resources|close", {{"rid", 4242}}, false, "resource id 4242 is invalid"},
        {"plugin:resources|close", {{"rid", "1"}}, false,
         "invalid args `rid` for command `plugin:resources|close`: invalid type: string \"1\", expected u64"},
    });
    // Closing wrote the value to disk. parse is told not to throw, so an unreadable file gives a
    // discarded value that fails the comparison.
    std::ifstream in(g.data_dir() / "r.json");
    EXPECT_EQ(json::parse(in, nullptr, false), json({{"k", 1}}));
    auto again = g.call("main", page, "plugin:store|load", {{"path", "r.json"}}).value;
    // Loading the same path again gives a new id; the closed id is not handed out again here.
    EXPECT_NE(again, rid);
    // get answers an array of the stored value and true.
    EXPECT_EQ(g.call("main", page, "plugin:store|get", {{"rid", again}, {"key", "k"}}).value, json::array({1, true}));
}

TEST(ResourceTable, OwnedResourcesStayWithTheirWindow) {
    // The document each window shows; a window that is not here shows none.
    std::map<std::string, std::uint64_t> showing = {{"main", 1}, {"korvo_correo", 1}};
    // The table asks this predicate whether a window currently shows a given document number; the
    // test changes `showing` to move windows between documents.
    fw::ResourceTable t([&](const std::string& label, std::uint64_t document) {
        auto it = showing.find(label);
        return it != showing.end() && it->second == document;
    });
    struct Counted : fw::Resource {
        int* closed;
        explicit Counted(int* c) : closed(c) {}
        void close() override { ++*closed; }
    };
    int closed = 0;
    // Added with no window, the resource is usable from any window; added with a label, it belongs
    // to that window alone.
    auto shared = t.add(std::make_shared<Counted>(&closed));
    auto mine = t.add(std::make_shared<Counted>(&closed), "korvo_correo");
    EXPECT_NE(shared, mine);
    EXPECT_TRUE(t.get(shared, "main"));
    // main can neither read nor close korvo_correo's resource; each refusal throws, and nothing
    // has been closed yet.
    EXPECT_THROW(t.get(mine, "main"), std::runtime_error);
    EXPECT_THROW(t.close(mine, "main"), std::runtime_error);
    EXPECT_EQ(closed, 0);
    // Each successful close calls the resource's close once (2 in all), after which its id is
    // unknown.
    t.close(mine, "korvo_correo");
    t.close(shared, "main");
    EXPECT_EQ(closed, 2);
    EXPECT_THROW(t.get(shared, "main"), std::runtime_error);

    // Documents: what the last one made goes when the window shows another;
    // a document gone by then is refused and keeps nothing; a store's kind
    // (no document) stays with the window.
    closed = 0;
    // first is tied to main's document 1, window_owned to main alone, and other_window to
    // korvo_correo's document 1.
    auto first = t.add(std::make_shared<Counted>(&closed), "main", 1);
    auto window_owned = t.add(std::make_shared<Counted>(&closed), "main");
    auto other_window = t.add(std::make_shared<Counted>(&closed), "korvo_correo", 1);
    showing["main"] = 2;
    // main moves to document 2. Only first is closed (closed = 1): the window-owned one and the
    // other window's document resource stay.
    t.release_documents("main", 2);
    EXPECT_EQ(closed, 1);
    EXPECT_THROW(t.get(first, "main"), std::runtime_error);
    EXPECT_TRUE(t.get(window_owned, "main"));
    EXPECT_TRUE(t.get(other_window, "korvo_correo"));
    // Adding for a document main no longer shows throws gone(); the table's size is unchanged and
    // it keeps no reference to the refused resource (use_count 1).
    const std::size_t held = t.size();
    auto late = std::make_shared<Counted>(&closed);
    std::string refused;
    try {
        t.add(late, "main", 1);
    } catch (const std::runtime_error& e) {
        refused = e.what();
    }
    EXPECT_EQ(refused, fw::ResourceTable::gone().what());
    EXPECT_EQ(t.size(), held);
    EXPECT_EQ(late.use_count(), 1);
    // check_document gives the same verdict without adding anything: document 1 is refused and 2
    // passes.
    EXPECT_THROW(t.check_document("main", 1), std::runtime_error);
    EXPECT_NO_THROW(t.check_document("main", 2));
    auto current = t.add(std::make_shared<Counted>(&closed), "main", 2);
    EXPECT_TRUE(t.get(current, "main"));
    // The window is gone: all its documents' resources go, and none of its
    // documents makes any more; one made again under the label may.
    showing.erase("main");
    // With no document, every document resource of main is closed (current, making 2). The
    // window-owned resource remains, and none of the window's documents can add more.
    t.release_documents("main", std::nullopt);
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(t.get(window_owned, "main"));
    EXPECT_THROW(t.add(std::make_shared<Counted>(&closed), "main", 2), std::runtime_error);
    // Once the predicate shows a document under the label again, that document can add resources.
    showing["main"] = 1;
    auto again = t.add(std::make_shared<Counted>(&closed), "main", 1);
    EXPECT_TRUE(t.get(again, "main"));
}

}  // namespace
}  // namespace korvo::acl_test

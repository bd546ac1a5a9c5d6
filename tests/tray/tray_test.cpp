// The tray menu and its actions, the panel and module windows and the
// desktop shortcuts, on the headless backend with real files on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <map>
#include <sstream>

#include "config/store_files.hpp"
#include "framework/headless/headless.hpp"
#include "framework/plugins/store.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"
#include "support/platform_fixture.hpp"
#ifdef _WIN32
#include "platform/powershell.hpp"
#include "support/powershell_standin.hpp"
#endif
#include "config/window_icon.hpp"
#include "tray/module_windows.hpp"
#include "tray/tray_menu.hpp"

using namespace korvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The real platform with the desktop folder and program file of the test.
class DeskPlatform : public test::ForwardingPlatform {
public:
    fs::path desktop, program = "/opt/korvo/korvo";
    fs::path desktop_dir() const override { return desktop; }
    std::optional<fs::path> folder(platform::Folder f) const override {
        if (f == platform::Folder::Desktop) return desktop;
        return ForwardingPlatform::folder(f);
    }
    fs::path exe_path() const override { return program; }
};

std::string read(const fs::path& f) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::set_env("XDG_CONFIG_HOME", config.path().string());
#ifdef _WIN32
        platform::make_platform()->autostart_disable("Korvo");  // the Run key outlives a test: start from none
#endif
        for (const char* label : {"Mensajes", "Correo", "Calendario", "Tablero"})
            shortcut_files[label] = desk.path() / platform->shortcut_file_name(label);
        platform->desktop = desk.path();
        test::RunningApp::Options o;
        o.platform = platform;
        app = std::make_unique<test::RunningApp>(o);
        app->app->run_on_main([&] { tray::build_tray(app->app); });
    }
    void TearDown() override {
        app.reset();
        test::unset_env("XDG_CONFIG_HOME");
    }
    fw::headless::HeadlessTray& tray() { return *app->backend->tray(); }
    // Clicks an item on the event loop, as the tray does, and lets it finish.
    void click(const std::string& id) {
        app->backend->post([this, id] { tray().click(id); });
        app->backend->sync();
    }
    std::string text(const std::string& id) { return tray().item_text(id).value_or("<none>"); }
    void store_token(const json& token) {
        auto s = fw::open_store(*app->app, config::auth_store_file);
        s->set("token", token);
        s->save();
    }
    std::string base = "http://127.0.0.1:29600";
    test::TempDir desk, config;
    std::shared_ptr<DeskPlatform> platform = std::make_shared<DeskPlatform>();
    std::map<std::string, fs::path> shortcut_files;  // by label
#ifdef _WIN32
    // Windows makes its .lnk files through PowerShell, here a stand-in that
    // records its starts and makes the file the script names.
    test::PowerShellStandIn powershell;
    std::size_t powershell_starts() { return powershell.starts().size(); }
#endif
    std::unique_ptr<test::RunningApp> app;

    // A new start, which takes the desktop folder afresh.
    void start_again() {
        app.reset();
        test::RunningApp::Options o;
        o.platform = platform;
        app = std::make_unique<test::RunningApp>(o);
    }
};

}  // namespace

TEST_F(TrayTest, MenuHasTheTableOfItemsAndTexts) {
    const auto& menu = tray().spec().menu;
    ASSERT_EQ(menu.size(), 7u);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& i : menu) got.emplace_back(i.separator ? "-" : i.id, i.separator ? "" : i.text);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"panel", "\u25B6 Panel"},
                       {"sync_now", "\u27F3 Sincronizar ahora"},
                       {"change_folder", "Cambiar carpeta de sync"},
                       {"shortcuts", "Accesos directos"},
                       {"autostart", platform::make_platform()->autostart_text()},
                       {"-", ""},
                       {"quit", "Salir"},
                   }));
    EXPECT_EQ(std::string(tray::panel_text).size(), 9u);
    EXPECT_EQ(std::string(tray::panel_shown_text), "\u23F9 Panel");
    EXPECT_EQ(std::string("\u27F3 Sincronizar ahora").size(), 21u);
    std::vector<std::pair<std::string, std::string>> shortcuts;
    for (const auto& i : menu[3].children) shortcuts.emplace_back(i.id, i.text);
    EXPECT_EQ(shortcuts, (std::vector<std::pair<std::string, std::string>>{{"mod_mensajes", "Mensajes"},
                                                                            {"mod_correo", "Correo"},
                                                                            {"mod_calendario", "Calendario"},
                                                                            {"mod_tablero", "Tablero"}}));
    for (const auto& i : menu) EXPECT_TRUE(i.enabled);
    EXPECT_TRUE(tray().spec().menu_on_left_click);
    EXPECT_NE(tray().spec().icon.rgba, nullptr);
    EXPECT_EQ(tray().spec().icon.width, 32u);
    // The submenu's text cannot be changed as if it were an item.
    EXPECT_FALSE(tray().set_item_text("shortcuts", "x"));
}

TEST_F(TrayTest, PanelItemShowsTheStartPageAndSaysSo) {
    auto main = app->main_window();
    main->clear_ops();
    click("panel");
    EXPECT_EQ(main->ops(), (std::vector<std::string>{"navigate " + base + "/inicio", "show", "focus", "unminimize"}));
    EXPECT_EQ(text("panel"), "\u23F9 Panel");
    click("panel");
    EXPECT_EQ(text("panel"), "\u23F9 Panel");
    // Closing any window hides it and sets the item back.
    main->request_close();
    app->backend->sync();
    EXPECT_EQ(text("panel"), "\u25B6 Panel");
    EXPECT_FALSE(main->is_visible());
}

TEST_F(TrayTest, OnlyTheReleaseOfTheLeftButtonShowsThePanel) {
    using K = fw::TrayIconEventKind;
    using B = fw::MouseButton;
    using S = fw::MouseButtonState;
    auto main = app->main_window();
    main->clear_ops();
    for (auto e : {fw::TrayIconEvent{K::Click, B::Left, S::Down}, fw::TrayIconEvent{K::Click, B::Right, S::Up},
                   fw::TrayIconEvent{K::Click, B::Middle, S::Up}, fw::TrayIconEvent{K::DoubleClick, B::Left, S::Up},
                   fw::TrayIconEvent{K::Enter}, fw::TrayIconEvent{K::Move}, fw::TrayIconEvent{K::Leave}})
        app->backend->post([this, e] { tray().icon_event(e); });
    app->backend->sync();
    EXPECT_TRUE(main->ops().empty());
    app->backend->post([this] { tray().icon_event({K::Click, B::Left, S::Up}); });
    app->backend->sync();
    EXPECT_EQ(main->ops().front(), "navigate " + base + "/inicio");
    EXPECT_EQ(text("panel"), "\u25B6 Panel");  // the icon leaves the text alone
}

TEST_F(TrayTest, SyncNowTellsThePages) {
    auto main = app->main_window();
    ASSERT_TRUE(main->call("plugin:event|listen", {{"event", "sync-trigger"}, {"handler", 1}}).ok);
    click("sync_now");
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& e : main->events())
            if (e.event == "sync-trigger" && e.payload.is_null()) return true;
        return false;
    }));
}

TEST_F(TrayTest, ChangeFolderStoresTheChoiceAndACancelChangesNothing) {
    auto sync_file = app->data_dir() / config::sync_store_file;
    click("change_folder");  // cancelled
    ASSERT_TRUE(app->backend->wait_folder_pickers(1));
    EXPECT_EQ(app->backend->folder_pickers().at(0), "Selecciona nueva carpeta a sincronizar");
    app->backend->queue_folder_answer(std::string("/home/ana/Documentos"));
    click("change_folder");
    ASSERT_TRUE(app->backend->wait_folder_pickers(2));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(sync_file); }));
    EXPECT_EQ(json::parse(read(sync_file)), json({{"sync_folder", "/home/ana/Documentos"}}));
    EXPECT_EQ(fw::store_text(*app->app, config::sync_store_file, "sync_folder"), "/home/ana/Documentos");
}

TEST_F(TrayTest, AModuleOpensOnceWithItsShortcutAndIsOnlyShownAfterwards) {
    store_token("x&standalone=false#y");
    click("mod_correo");
    ASSERT_TRUE(test::eventually([&] { return app->backend->window("korvo_correo") != nullptr; }));
    auto w = app->backend->window("korvo_correo");
    EXPECT_EQ(w->spec().url, base + "/correo?standalone=true&token=x%26standalone%3Dfalse%23y");
    EXPECT_EQ(w->spec().title, "Korvo - Correo");
    EXPECT_EQ(w->spec().width, 700);
    EXPECT_EQ(w->spec().height, 500);
    EXPECT_EQ(w->spec().min_width, 600);
    EXPECT_EQ(w->spec().min_height, 400);
    EXPECT_TRUE(w->spec().center && w->spec().resizable && w->spec().decorations && w->spec().visible);
    fs::path shortcut = shortcut_files["Correo"];
    ASSERT_TRUE(test::eventually([&] { return fs::exists(shortcut); }));
#ifdef _WIN32
    ASSERT_TRUE(test::eventually([&] { return powershell_starts() == 1; }));
    EXPECT_EQ(powershell.starts()[0].args,
              (std::vector<std::string>{"-NoProfile", "-Command",
                                        platform::shortcut_script(shortcut.string(), platform->program.string(),
                                                                  "correo", "Correo")}));
#else
    EXPECT_NE(read(shortcut).find(R"(Exec="/opt/korvo/korvo" "--module" "correo")"), std::string::npos);
#endif

    // The shortcut's task has ended (on Windows, the program that writes
    // the file may still be writing it when the file appears).
    ASSERT_TRUE(test::eventually([&] { return app->app->runtime().running() == 0; }));

    // Hidden by a close, then chosen again: shown, not reloaded; the
    // shortcut is not written again.
    w->request_close();
    app->backend->sync();
    { std::ofstream(shortcut) << "edited by hand"; }
    store_token("another");
    w->clear_ops();
    click("mod_correo");
    ASSERT_TRUE(test::eventually([&] { return w->ops().size() >= 3; }));
    EXPECT_EQ(w->ops(), (std::vector<std::string>{"show", "focus", "unminimize"}));
    EXPECT_EQ(w->spec().url, base + "/correo?standalone=true&token=x%26standalone%3Dfalse%23y");
    app->backend->sync();
    EXPECT_TRUE(test::eventually([&] { return app->app->runtime().running() == 0; }));
    EXPECT_EQ(read(shortcut), "edited by hand");
#ifdef _WIN32
    EXPECT_EQ(powershell_starts(), 1u);
#endif
}

TEST_F(TrayTest, TheDashboardOpensInTheMainWindowWithItsShortcut) {
    store_token("t/+ k");
    auto main = app->main_window();
    main->clear_ops();
    click("mod_tablero");
    EXPECT_EQ(main->ops(), (std::vector<std::string>{"navigate " + base + "/tablero?standalone=true&token=t%2F%2B%20k",
                                                     "show", "focus"}));
    EXPECT_EQ(app->backend->window("korvo_tablero"), nullptr);
    // The shortcut is made off the event loop.
    EXPECT_TRUE(test::eventually([&] { return fs::exists(shortcut_files["Tablero"]); }));
    click("mod_tablero");
    EXPECT_EQ(main->ops().size(), 6u);  // loaded anew
#ifdef _WIN32
    EXPECT_TRUE(test::eventually([&] { return app->app->runtime().running() == 0; }));
    EXPECT_EQ(powershell_starts(), 1u);  // the second choice found the file
#endif
}

TEST_F(TrayTest, ATokenThatIsNotAStringGivesAnEmptyOne) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    auto auth = app->data_dir() / config::auth_store_file;
    std::vector<Case> cases = {
        {"no store", [&] { fs::remove(auth); }},
        {"a number", [&] { store_token(5); }},
        {"null", [&] { store_token(nullptr); }},
        {"an object", [&] { store_token(json::object({{"a", 1}})); }},
        {"a damaged store", [&] {
             app->app->state<fw::StorePlugin>()->close(config::auth_store_file);
             std::ofstream(auth) << "{ not json";
         }},
        {"the empty string", [&] { store_token(""); }},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(tray::stored_token(*app->app), "") << c.what;
        EXPECT_EQ(tray::module_page_url(base, "mensajes", tray::stored_token(*app->app)),
                  base + "/mensajes?standalone=true&token=")
            << c.what;
    }
    // The one reader of the stored token takes a JSON string, the empty one
    // included, and no other kind of value.
    store_token("");
    EXPECT_EQ(config::saved_token(*app->app), "");
    for (const json& v : {json(nullptr), json(true), json(5), json::array(), json::object()}) {
        store_token(v);
        EXPECT_EQ(config::saved_token(*app->app), std::nullopt) << v.dump();
    }
}

TEST_F(TrayTest, ModuleNamesTheWindowLabelsRefuseOpenNothing) {
    for (const char* name : {"a b", "a.b", "50%", "a&b", "a#b", "a?b"}) {
        tray::open_module_window(app->app, name, "Modulo", 700, 500);
        EXPECT_EQ(app->backend->window(std::string("korvo_") + name), nullptr) << name;
    }
    tray::open_module_window(app->app, "", "Modulo", 700, 500);
    auto w = app->backend->window("korvo_");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->spec().url, base + "/?standalone=true&token=");
    EXPECT_EQ(w->spec().title, "Korvo - Modulo");
}

// What create_desktop_shortcut says on standard output.
std::string said_by_shortcut(fw::App& app) {
    testing::internal::CaptureStdout();
    tray::create_desktop_shortcut(app, "mensajes", "Mensajes");
    return testing::internal::GetCapturedStdout();
}

TEST_F(TrayTest, NoShortcutWithoutASoundPlaceOrTargetAndItSaysWhy) {
    std::string name = platform->shortcut_file_name("Mensajes");
    auto in_cwd = fs::current_path() / name;
    platform->desktop.clear();
    start_again();
    EXPECT_EQ(said_by_shortcut(*app->app), "NO SHORTCUT \"Mensajes\": the desktop folder is unknown\n");
    EXPECT_FALSE(fs::exists(in_cwd));

    platform->desktop = desk.path();
    start_again();
    platform->program.clear();
    EXPECT_EQ(said_by_shortcut(*app->app), "NO SHORTCUT \"Mensajes\": the program file is unknown\n");
    EXPECT_FALSE(fs::exists(desk.path() / name));
#ifdef _WIN32
    EXPECT_EQ(powershell_starts(), 0u);
#endif

    platform->program = "/opt/korvo/korvo";
    platform->desktop = desk.path() / "missing" / "Desktop";  // not made: its parent is not there either
    start_again();
    EXPECT_EQ(said_by_shortcut(*app->app),
              "NO SHORTCUT \"Mensajes\": the desktop folder " + platform->desktop.string() + " does not exist\n");
    EXPECT_FALSE(fs::exists(platform->desktop / name));
#ifndef _WIN32
    // A folder that cannot be written: the reason is the system's.
    platform->desktop = "/proc";
    start_again();
    EXPECT_EQ(said_by_shortcut(*app->app).rfind("NO SHORTCUT \"Mensajes\": cannot write in /proc: ", 0), 0u);
    EXPECT_FALSE(fs::exists(fs::path("/proc") / name));
#endif

    platform->desktop = desk.path();
    start_again();
    fs::create_directory(desk.path() / name);
    EXPECT_EQ(said_by_shortcut(*app->app), "");  // there already: nothing to say
    EXPECT_TRUE(fs::is_directory(desk.path() / name));
    EXPECT_TRUE(fs::is_empty(desk.path() / name));
#ifdef _WIN32
    EXPECT_EQ(powershell_starts(), 0u);
#endif
}

#ifndef _WIN32
// The desktop folder is the one the user's folder list named at start: a
// page that rewrites the list (the fs commands may write it) cannot send a
// launcher into the folder of the programs that start with the session.
TEST_F(TrayTest, ShortcutsGoToTheDesktopFolderOfTheStart) {
    struct ProgramPlatform : test::ForwardingPlatform {
        fs::path exe_path() const override { return "/opt/korvo/korvo"; }
    };
    test::unset_env("XDG_DESKTOP_DIR");
    const fs::path list = config.path() / "user-dirs.dirs", autostart = config.path() / "autostart";
    fs::create_directories(autostart);
    { std::ofstream(list) << "XDG_DESKTOP_DIR=\"" << desk.path().string() << "\"\n"; }
    test::RunningApp::Options o;
    o.platform = std::make_shared<ProgramPlatform>();
    app.reset();
    app = std::make_unique<test::RunningApp>(o);

    { std::ofstream(list) << "XDG_DESKTOP_DIR=\"" << autostart.string() << "\"\n"; }
    ASSERT_EQ(platform::make_platform()->folder(platform::Folder::Desktop), autostart);  // what a new reading says
    tray::create_desktop_shortcut(*app->app, "mensajes", "Mensajes");
    EXPECT_TRUE(fs::exists(shortcut_files["Mensajes"]));
    EXPECT_TRUE(fs::is_empty(autostart)) << "the launcher went to the rewritten folder";
}
#endif

#ifndef _WIN32
// A home whose folder list names no desktop folder, and has none: the
// launcher goes into ~/Desktop, made when the first one is.
TEST_F(TrayTest, AHomeWithoutADesktopFolderGetsOneWithTheFirstShortcut) {
    struct ProgramPlatform : test::ForwardingPlatform {
        fs::path exe_path() const override { return "/opt/korvo/korvo"; }
    };
    test::TempDir home;
    const char* was = std::getenv("HOME");
    std::string kept = was ? was : "";
    test::set_env("HOME", home.path().string());
    test::unset_env("XDG_DESKTOP_DIR");
    test::RunningApp::Options o;
    o.platform = std::make_shared<ProgramPlatform>();
    app.reset();
    app = std::make_unique<test::RunningApp>(o);
    tray::create_desktop_shortcut(*app->app, "correo", "Correo");
    app.reset();
    if (was) test::set_env("HOME", kept);
    EXPECT_TRUE(fs::is_directory(home.path() / "Desktop"));
    EXPECT_NE(read(home.path() / "Desktop" / "Korvo Correo.desktop").find("\nExec="), std::string::npos);
}
#endif

#ifndef _WIN32
// A launcher shows the product's icon, put in the user's icon folder.
TEST_F(TrayTest, TheShortcutShowsTheProgramsIcon) {
    tray::create_desktop_shortcut(*app->app, "mensajes", "Mensajes");
    auto icon = fs::path(platform->user_icon_dir()) / "hicolor" / "32x32" / "apps" / "com.tavemi.korvo.png";
    EXPECT_NE(read(shortcut_files["Mensajes"]).find("\nIcon=" + icon.string() + "\n"), std::string::npos)
        << read(shortcut_files["Mensajes"]);
    ASSERT_TRUE(fs::exists(icon));
    EXPECT_EQ(read(icon), std::string(window_icon_png, window_icon_png_len));

    // A damaged icon is put right by the next launcher.
    { std::ofstream(icon) << "not a picture"; }
    tray::create_desktop_shortcut(*app->app, "correo", "Correo");
    EXPECT_EQ(read(icon), std::string(window_icon_png, window_icon_png_len));
    EXPECT_NE(read(shortcut_files["Correo"]).find("\nIcon=" + icon.string() + "\n"), std::string::npos);
}
#endif

TEST_F(TrayTest, AutostartSwitchesOnAndOff) {
    auto real = platform::make_platform();
    std::string on = "\u2713 " + real->autostart_text(), off = real->autostart_text();
    // The entry is written by a task, off the event loop.
    click("autostart");
    EXPECT_TRUE(test::eventually([&] { return real->autostart_enabled("Korvo"); }));
    EXPECT_TRUE(test::eventually([&] { return text("autostart") == on; }));
    click("autostart");
    EXPECT_TRUE(test::eventually([&] { return !real->autostart_enabled("Korvo"); }));
    EXPECT_TRUE(test::eventually([&] { return text("autostart") == off; }));
#ifndef _WIN32
    // The start entry is the XDG autostart file.
    fs::path entry = config.path() / "autostart" / "Korvo.desktop";
    click("autostart");
    EXPECT_TRUE(test::eventually([&] { return fs::exists(entry); }));
    EXPECT_TRUE(test::eventually([&] { return text("autostart") == on; }));
    click("autostart");
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(entry); }));
    EXPECT_TRUE(test::eventually([&] { return text("autostart") == off; }));

    // A folder that cannot be written: the text still follows the request.
    test::set_env("XDG_CONFIG_HOME", "/proc/korvo-config");
    click("autostart");
    EXPECT_TRUE(test::eventually([&] { return text("autostart") == on; }));
    test::set_env("XDG_CONFIG_HOME", config.path().string());
#endif
}

// A page's start-with-session commands show in the tray's item, so the
// item's next choice does what it shows.
TEST_F(TrayTest, TheAutostartItemFollowsThePagesCommands) {
    auto real = platform::make_platform();
    std::string on = "\u2713 " + real->autostart_text(), off = real->autostart_text();
    auto main = app->main_window();
    struct Step {
        const char* what;  // a page command, or "click" for the tray's item
        bool entry;        // the entry after it
    };
    for (const Step& step : std::vector<Step>{{"plugin:autostart|enable", true},
                                              {"click", false},
                                              {"plugin:autostart|enable", true},
                                              {"plugin:autostart|disable", false},
                                              {"click", true},
                                              {"plugin:autostart|disable", false}}) {
        if (std::string(step.what) == "click") {
            click("autostart");
        } else {
            auto answer = main->call(step.what, json::object());
            ASSERT_TRUE(answer.ok) << step.what << ": " << answer.value;
        }
        EXPECT_TRUE(test::eventually([&] { return real->autostart_enabled("Korvo") == step.entry; })) << step.what;
        EXPECT_TRUE(test::eventually([&] { return text("autostart") == (step.entry ? on : off); })) << step.what;
    }
}

TEST_F(TrayTest, UnknownIdsDoNothingAndQuitEndsWithCodeZero) {
    auto main = app->main_window();
    main->clear_ops();
    for (const char* id : {"autostarx", "shortcuts", "Panel", "", "mod_"}) click(id);
    EXPECT_TRUE(main->ops().empty());
    EXPECT_EQ(text("autostart"), platform::make_platform()->autostart_text());
    app->backend->post([this] { tray().click("quit"); });
    EXPECT_TRUE(test::eventually([&] { return !app->backend->running(); }));
}

// A runtime whose queue is full, on request.
class FullRuntime : public fw::Runtime {
public:
    std::atomic<bool> full{false};
    void spawn(std::function<void()> task) override {
        if (full) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "the queue is full");
        fw::Runtime::spawn(std::move(task));
    }
};

// The menu's handler runs inside the tray's C callbacks: a task that cannot
// be started is logged, and nothing is thrown back through them.
TEST(TrayTasks, AFullQueueThrowsNothingOutOfTheMenu) {
    auto runtime = std::make_shared<FullRuntime>();
    test::RunningApp::Options o;
    o.runtime = runtime;
    test::RunningApp app(o);
    app.app->run_on_main([&] { tray::build_tray(app.app); });
    runtime->full = true;
    for (const char* id : {"sync_now", "change_folder", "autostart", "mod_correo", "mod_tablero"}) {
        std::string thrown;
        app.app->run_on_main([&] {
            try {
                app.backend->tray()->click(id);
            } catch (const std::exception& e) {
                thrown = e.what();
            } catch (...) {
                thrown = "an exception";
            }
        });
        EXPECT_EQ(thrown, "") << id;
    }
    runtime->full = false;
}

TEST(TrayAutostart, TheItemShowsTheStateAtSetUp) {
    test::TempDir config;
    test::set_env("XDG_CONFIG_HOME", config.path().string());
    auto real = platform::make_platform();
    real->autostart_enable("Korvo", "/opt/korvo/korvo", {});
    {
        test::RunningApp app;
        app.app->run_on_main([&] { tray::build_tray(app.app); });
        EXPECT_EQ(app.backend->tray()->item_text("autostart"), "\u2713 " + real->autostart_text());
    }
    real->autostart_disable("Korvo");  // the Run key outlives the test
    test::unset_env("XDG_CONFIG_HOME");
}

// The tray icon of the real program, through a tray host on the session bus:
// its menu read and clicked over dbusmenu, a left click through Activate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/tray_host.hpp"
#include "support/eventually.hpp"
// After the others: Xlib defines short macro names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace korvo;
using namespace korvo::e2e;
namespace fs = std::filesystem;

namespace {

bool valid_desktop_file(const fs::path& f) {
    std::string cmd = "desktop-file-validate '" + f.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(Tray, EveryMenuItemActsThroughTheTrayHost) {
    TrayHost host;
    Desktop d;
    fs::path desktop = d.home() / "Escritorio";
    fs::create_directories(desktop);
    d.set_env("XDG_DESKTOP_DIR", desktop.string());
    d.set_script("/inicio", R"(
        await desk.listen('sync-trigger', (e) => report('sync-trigger', e.payload));
        report('listening', true);
    )");
    pid_t pid = d.start();
    auto item = host.wait_item();
    ASSERT_TRUE(item) << d.log();
    ASSERT_TRUE(d.report("loaded:/login")) << d.log();

    // The menu as the host reads it.
    json menu = host.layout(*item);
    EXPECT_EQ(menu_labels(menu), (std::vector<std::string>{"\u25B6 Panel", "\u27F3 Sincronizar ahora",
                                                      "Cambiar carpeta de sync", "Accesos directos",
                                                      "Iniciar con la sesi\u00f3n", "-", "Salir"}));
    EXPECT_EQ(menu_labels(menu["children"][3]), (std::vector<std::string>{"Mensajes", "Correo", "Calendario", "Tablero"}));
    EXPECT_NE(host.property(*item, "IconPixmap").find("(32, 32,"), std::string::npos);
    EXPECT_EQ(host.property(*item, "ItemIsMenu"), "false");

    // A left click shows the panel on the start page; the item's text stays.
    host.activate(*item);
    ASSERT_TRUE(d.wait_report("loaded:/inicio", "visible")) << d.log();
    EXPECT_EQ(host.find(*item, "\u25B6 Panel"), menu["children"][0]["id"].get<int>());

    // "panel": the start page again, and the item says the panel is shown.
    ASSERT_TRUE(d.report("listening")) << d.log();
    std::size_t loads = d.report_count("loaded:/inicio");
    host.click(*item, host.find(*item, "\u25B6 Panel"));
    EXPECT_TRUE(eventually([&] { return host.find(*item, "\u23F9 Panel") >= 0; }));
    EXPECT_TRUE(eventually([&] { return d.report_count("loaded:/inicio") > loads; })) << d.log();

    // "sync_now" reaches the page (once it listens again after the reload).
    ASSERT_TRUE(eventually([&] { return d.report_count("listening") >= 2; })) << d.log();
    host.click(*item, host.find(*item, "\u27F3 Sincronizar ahora"));
    EXPECT_EQ(d.report("sync-trigger"), json(nullptr)) << d.log();

    // A module opens once with its shortcut; closed and chosen again, it is
    // only shown. Closing it sets the panel item back.
    host.click(*item, host.find(*item, "Correo"));
    ASSERT_TRUE(d.report("loaded:/correo")) << d.log();
    fs::path shortcut = desktop / "Korvo Correo.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(shortcut); }));
    EXPECT_TRUE(valid_desktop_file(shortcut));
    struct stat st {};
    ASSERT_EQ(::stat(shortcut.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_TRUE(eventually([] { return close_window_titled("Korvo - Correo"); }));
    ASSERT_TRUE(d.wait_report("visibility:/correo", "hidden")) << d.log();
    EXPECT_TRUE(eventually([&] { return host.find(*item, "\u25B6 Panel") >= 0; }));
    host.click(*item, host.find(*item, "Correo"));
    EXPECT_TRUE(d.wait_report("visibility:/correo", "visible")) << d.log();
    EXPECT_EQ(d.report_count("loaded:/correo"), 1u);

    // The dashboard opens in "main", with its shortcut.
    host.click(*item, host.find(*item, "Tablero"));
    EXPECT_TRUE(d.report("loaded:/tablero")) << d.log();
    EXPECT_TRUE(eventually([&] { return fs::exists(desktop / "Korvo Tablero.desktop"); }));

    // Start with the session, on and off.
    fs::path entry = d.home() / "config" / "autostart" / "Korvo.desktop";
    host.click(*item, host.find(*item, "Iniciar con la sesi\u00f3n"));
    EXPECT_TRUE(eventually([&] { return host.find(*item, "\u2713 Iniciar con la sesi\u00f3n") >= 0; }));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(valid_desktop_file(entry));
    host.click(*item, host.find(*item, "\u2713 Iniciar con la sesi\u00f3n"));
    EXPECT_TRUE(eventually([&] { return host.find(*item, "Iniciar con la sesi\u00f3n") >= 0; }));
    EXPECT_FALSE(fs::exists(entry));

    // "Salir" ends the program with code 0.
    host.click(*item, host.find(*item, "Salir"));
    EXPECT_EQ(d.wait_exit(pid, 20s), 0) << d.log();
}

TEST(Tray, ATrayHostThatComesLaterOrStartsAgainGetsTheIcon) {
    // Programs that start with the session often come up before the panel.
    Desktop d;
    d.start();
    ASSERT_TRUE(d.report("loaded:/login")) << d.log();
    {
        TrayHost first;
        ASSERT_TRUE(first.wait_item()) << d.log();
    }
    TrayHost again;
    auto item = again.wait_item();
    ASSERT_TRUE(item) << d.log();
    again.activate(*item);
    EXPECT_TRUE(d.wait_report("loaded:/inicio", "visible")) << d.log();
}

namespace {

// A tray of the older kind (the XEmbed system tray protocol): it takes the
// tray selection, docks the icon that asks for it into a window of its own
// and plays clicks on it.
class XEmbedTray {
public:
    XEmbedTray() : d_(open_display()) {
        if (!d_) return;
        Window root = DefaultRootWindow(d_);
        owner_ = XCreateSimpleWindow(d_, root, 0, 0, 1, 1, 0, 0, 0);
        Atom selection = XInternAtom(d_, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(d_, selection, owner_, CurrentTime);
        send(root, "MANAGER", {CurrentTime, long(selection), long(owner_)}, StructureNotifyMask);
        XFlush(d_);
    }
    ~XEmbedTray() {
        if (d_) XCloseDisplay(d_);
    }
    bool ready() const { return d_ && owner_; }

    // Waits for an icon's dock request and docks it; its window, or 0.
    Window dock(std::chrono::milliseconds wait = 20s) {
        Atom opcode = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
        Window docked = 0;
        test::eventually(
            [&] {
                while (XPending(d_)) {
                    XEvent ev;
                    XNextEvent(d_, &ev);
                    if (ev.type == ClientMessage && ev.xclient.message_type == opcode && ev.xclient.data.l[1] == 0) {
                        Window icon = Window(ev.xclient.data.l[2]);
                        Window box = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 32, 32, 0, 0, 0);
                        XMapWindow(d_, box);
                        XReparentWindow(d_, icon, box, 0, 0);
                        XResizeWindow(d_, icon, 32, 32);
                        XMapWindow(d_, icon);
                        // XEMBED_EMBEDDED_NOTIFY, with the embedder's window.
                        send(icon, "_XEMBED", {CurrentTime, 0, 0, long(box)}, NoEventMask);
                        XSync(d_, False);
                        docked = icon;
                        return true;
                    }
                }
                return false;
            },
            wait);
        return docked;
    }

    // A press and a release of one button on the icon (docked at the top
    // left corner of the screen), through the X server's test extension.
    void click(unsigned button) {
        XTestFakeMotionEvent(d_, -1, 8, 8, CurrentTime);
        XTestFakeButtonEvent(d_, button, True, CurrentTime);
        XTestFakeButtonEvent(d_, button, False, CurrentTime);
        XFlush(d_);
    }

private:
    void send(Window to, const char* type, std::initializer_list<long> data, long mask) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = to;
        e.xclient.message_type = XInternAtom(d_, type, False);
        e.xclient.format = 32;
        int i = 0;
        for (long v : data) e.xclient.data.l[i++] = v;
        XSendEvent(d_, to, False, mask, &e);
    }

    Display* d_;
    Window owner_ = 0;
};

}  // namespace

TEST(Tray, WhereNoWatcherRunsAnXEmbedTrayGetsTheIcon) {
    XEmbedTray tray;
    ASSERT_TRUE(tray.ready());
    Desktop d;
    d.start();
    Window icon = tray.dock();
    ASSERT_NE(icon, 0u) << d.log();
    ASSERT_TRUE(d.report("loaded:/login")) << d.log();
    tray.click(1);
    EXPECT_TRUE(d.wait_report("loaded:/inicio", "visible")) << d.log();
}

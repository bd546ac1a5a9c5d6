// The real program's save dialog, driven from the X server's keyboard as a
// person would: saving over a file that exists asks first, in Spanish,
// whichever way the choice is made.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/harness.hpp"

// After the harness: Xlib defines names (Success, Status) that clash with it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace korvo;
using namespace korvo::e2e;
namespace fs = std::filesystem;

namespace {

// Gives the top-level window with this title the keyboard and presses `key`
// (an X key name), with Alt held when asked. False when no such window is
// on the display.
bool press_in(const std::string& title, const char* key, bool alt = false) {
    Display* d = open_display();
    if (!d) return false;
    ::Window w = find_titled(d, DefaultRootWindow(d), title);
    if (w) {
        XRaiseWindow(d, w);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        auto send = [&](KeySym sym, bool down) {
            XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
        };
        if (alt) send(XK_Alt_L, true);
        send(XStringToKeysym(key), true);
        send(XStringToKeysym(key), false);
        if (alt) send(XK_Alt_L, false);
        XSync(d, False);
    }
    XCloseDisplay(d);
    return w != 0;
}

constexpr const char* question = "Reemplazar archivo";

// Presses the key in the save dialog until the replacement question is up
// (a key pressed before the dialog takes the keyboard is lost).
bool ask_by(const std::string& dialog, const char* key, bool alt) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!eventually([&] { return window_titled(dialog); })) return false;
        press_in(dialog, key, alt);
        if (eventually([] { return window_titled(question); }, 3s)) return true;
    }
    return false;
}

}  // namespace

TEST(SaveDialogDesktop, SavingOverAFileAsksFirstInSpanish) {
    Desktop d;
    fs::path existing = d.home() / "informe.txt";
    std::ofstream(existing) << "antes";
    d.set_script("/login", R"(
        await desk.invoke('plugin:window|show');
        report('shown', true);
        for (const way of ['return', 'button']) {
            const got = await desk.invoke('plugin:dialog|save', { title: 'Guardar e2e ' + way, defaultPath: )" +
                               json(existing.string()).dump() + R"( });
            report('saved-' + way, got);
        }
    )");
    d.start();
    // The program is on the display first: the X server starts afresh when its
    // last client leaves, and the looks below come and go.
    ASSERT_TRUE(d.report("shown", 60s)) << d.log();

    struct Way {
        std::string name;
        const char* key;  // Return in the name field, or the "_Guardar" button's Alt+G
        bool alt;
    };
    for (const Way& way : {Way{"return", "Return", false}, Way{"button", "g", true}}) {
        const std::string dialog = "Guardar e2e " + way.name;
        ASSERT_TRUE(ask_by(dialog, way.key, way.alt)) << way.name << "\n" << d.log();
        // Cancelled: no answer yet, and the save dialog is still there to pick again.
        ASSERT_TRUE(close_window_titled(question));
        EXPECT_TRUE(eventually([] { return !window_titled(question); })) << way.name;
        EXPECT_TRUE(window_titled(dialog)) << way.name;
        EXPECT_EQ(d.report_count("saved-" + way.name), 0u) << way.name;
        // Asked again; "Reemplazar" (Alt+R) answers the file's path.
        ASSERT_TRUE(ask_by(dialog, way.key, way.alt)) << way.name << "\n" << d.log();
        bool replaced = false;
        for (int attempt = 0; attempt < 10 && !replaced; ++attempt) {
            press_in(question, "r", true);
            replaced = eventually([] { return !window_titled(question); }, 3s);
        }
        ASSERT_TRUE(replaced) << way.name;
        EXPECT_EQ(d.report("saved-" + way.name), json(existing.string())) << way.name << "\n" << d.log();
    }
}

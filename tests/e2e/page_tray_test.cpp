// A tray icon and a menu that a service page makes in the real program, read
// and clicked by a tray host on the session bus as a desktop panel does; the
// clicks come back to the page as events, and closing the icon's resource
// takes it off the bus.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.hpp"
#include "e2e/tray_host.hpp"

using namespace korvo;
using namespace korvo::e2e;

TEST(PageTrayDesktop, APageTrayIconAndItsMenuThroughTheTrayHost) {
    TrayHost host;
    Desktop d;
    // The login page makes the icon; a click on "Cerrar" closes it again.
    d.set_script("/login", R"(
        await desk.listen('tray-event', (e) => report('tray-event', e.payload));
        const menu = await desk.invoke('plugin:menu|new', {kind: 'Menu', items: [
            {kind: 'MenuItem', id: 'hola', text: 'Hola'},
            {kind: 'Predefined', item: 'Separator'},
            {kind: 'Check', id: 'mudo', text: 'Mudo'},
            {kind: 'MenuItem', id: 'cerrar', text: 'Cerrar'}]});
        const icon = await desk.invoke('plugin:image|new', {rgba: btoa('\xff\0\0\xff'.repeat(4)), width: 2, height: 2});
        const tray = await desk.invoke('plugin:tray|new', {id: 'pagina', menu: menu.rid, icon: icon, tooltip: 'Desde la página'});
        await desk.listen('menu-event', async (e) => {
            report('menu-event', {id: e.payload.id, checked: e.payload.checked === undefined ? null : e.payload.checked});
            if (e.payload.id === 'cerrar') {
                await desk.invoke('plugin:resources|close', {rid: tray.rid});
                report('closed', true);
            }
            if (e.payload.id === 'hola')
                await desk.invoke('plugin:menu|set_text', {rid: (await desk.invoke('plugin:menu|get', {rid: menu.rid, id: 'hola'})).rid, text: 'Adiós'});
        });
        report('tray', tray);
    )");
    d.start();
    ASSERT_TRUE(d.report("tray")) << d.log();
    auto item = host.wait_item_with_id("korvo-page-pagina");
    ASSERT_TRUE(item) << d.log();
    EXPECT_NE(host.property(*item, "ToolTip").find("Desde la página"), std::string::npos);
    // The page's image, as ARGB pixels: opaque red.
    EXPECT_NE(host.property(*item, "IconPixmap").find("[(2, 2, [0xff, 0xff, 0x00, 0x00, 0xff, 0xff"), std::string::npos)
        << host.property(*item, "IconPixmap");
    json menu = host.layout(*item);
    EXPECT_EQ(menu_labels(menu), (std::vector<std::string>{"Hola", "-", "Mudo", "Cerrar"}));

    // A click on an entry reaches the page, which renames it.
    host.click(*item, host.find(*item, "Hola"));
    ASSERT_TRUE(d.wait_report("menu-event", {{"id", "hola"}, {"checked", nullptr}})) << d.log();
    EXPECT_TRUE(eventually([&] { return host.find(*item, "Adiós") >= 0; })) << host.layout(*item);

    // The check item turns over as it is clicked, on the bus too.
    host.click(*item, host.find(*item, "Mudo"));
    ASSERT_TRUE(d.wait_report("menu-event", {{"id", "mudo"}, {"checked", true}})) << d.log();
    EXPECT_TRUE(eventually([&] {
        json now = host.layout(*item);
        for (const auto& c : now["children"])
            if (c["label"] == "Mudo") return c.value("toggle-state", -1) == 1;
        return false;
    })) << host.layout(*item);

    // A left click on the icon.
    host.activate(*item);
    ASSERT_TRUE(d.report("tray-event")) << d.log();
    EXPECT_EQ(d.report("tray-event")->at("button"), "Left");

    // Closing the icon's resource takes it off the bus.
    host.click(*item, host.find(*item, "Cerrar"));
    ASSERT_TRUE(d.report("closed")) << d.log();
    EXPECT_TRUE(eventually([&] { return !host.on_bus(*item); })) << d.log();
}

/*
 * Checks that build_app_context turns a service base address and an updater key into one fixed
 * configuration. The window address, frontend location and updater endpoint all follow from the
 * base address. It also checks how is_local_page sorts addresses against that base, and that a
 * malformed base address makes the builder throw with a fixed message prefix.
 */
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/store_files.hpp"

using namespace korvo;

TEST(Config, BuiltInValues) {
    auto ctx = config::build_app_context({"https://svc.example", "PUBKEY"});
    const auto& c = ctx.configuration;
    EXPECT_EQ(c.product_name, "Korvo");
    EXPECT_EQ(c.version, "1.0.0");
    EXPECT_EQ(c.identifier, "com.tavemi.korvo");
    EXPECT_EQ(ctx.package.version, fw::parse_semver("1.0.0"));
    // An empty pre-release part means "1.0.0" is a plain release rather than something like
    // "1.0.0-beta".
    EXPECT_TRUE(ctx.package.version.pre.empty());
    EXPECT_EQ(ctx.package.description, "Korvo by Tavemi \u2014 Desktop Client");
    EXPECT_EQ(ctx.package.authors, "Tavemi");
    // The store files keep the names the service's pages open them by.
    EXPECT_STREQ(config::auth_store_file, "korvo-auth.json");
    EXPECT_STREQ(config::sync_store_file, "korvo-sync.json");

    ASSERT_EQ(c.app.windows.size(), 1u);
    const auto& w = c.app.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.url.external);
    EXPECT_EQ(w.url.url, "https://svc.example/login");
    EXPECT_EQ(w.title, "Korvo by Tavemi");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 650);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 650);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.drag_drop_enabled);
    EXPECT_TRUE(w.create && w.resizable && w.decorations);
    EXPECT_FALSE(w.devtools);

    EXPECT_EQ(c.app.security.content_security_policy, "default-src * 'unsafe-inline' 'unsafe-eval' data: blob:");
    EXPECT_EQ(c.app.security.capabilities, std::vector<std::string>{"default"});
    EXPECT_TRUE(c.app.global_script_object);
    ASSERT_TRUE(c.build.frontend_location);
    // The base address was passed without a trailing slash, so the builder appends one here.
    EXPECT_EQ(c.build.frontend_location->text, "https://svc.example/");

    EXPECT_EQ(c.plugins.at("shell"), json({{"open", true}}));
    const auto& up = c.plugins.at("updater");
    EXPECT_EQ(up["active"], true);
    EXPECT_EQ(up["endpoints"], json::array({"https://svc.example/app/updater/korvo_desktop"}));
    EXPECT_EQ(up["pubkey"], "PUBKEY");
    // The exact count means any new plugin entry must also update this expectation.
    EXPECT_EQ(c.plugins.size(), 2u);

    ASSERT_TRUE(ctx.window_icon);
    EXPECT_EQ(ctx.window_icon->width, 32u);
    EXPECT_EQ(ctx.window_icon->height, 32u);
    // 4096 equals 32 × 32 × 4, four bytes for each pixel of the 32 by 32 icon.
    EXPECT_EQ(ctx.window_icon->size, 4096u);
    EXPECT_FALSE(ctx.app_icon);
    EXPECT_FALSE(ctx.tray_icon_image);
    EXPECT_EQ(ctx.page_api_scripts.size(), 10u);
    EXPECT_NE(ctx.page_api_scripts[0].find("korvoDesktop"), std::string_view::npos);
}

TEST(Config, LocalPagesLieUnderTheServiceRoot) {
    auto ctx = config::build_app_context({"https://svc.example", ""});
    // Local means same scheme, host and effective port: host case is ignored and ":443" equals no
    // port for https, while http, port 8443, another host or a longer host with the same prefix
    // are not local.
    for (auto [page, local] : std::vector<std::pair<std::string, bool>>{
             {"https://svc.example/login", true},
             {"https://svc.example/", true},
             {"https://SVC.example/inicio", true},
             {"https://svc.example:443/inicio", true},
             {"http://svc.example/login", false},
             {"https://svc.example:8443/login", false},
             {"https://other.example/login", false},
             {"https://svc.example.evil/login", false},
         })
        EXPECT_EQ(ctx.is_local_page(net::parse_url(page)), local) << page;
}

TEST(Config, AMalformedBaseAddressStopsTheConstructor) {
    try {
        config::build_app_context({"not a url", ""});
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        // rfind(prefix, 0) == 0 only holds when the message starts with the prefix; an exception
        // of another type escapes the catch and fails the test.
        EXPECT_EQ(std::string(e.what()).rfind("the built-in configuration is invalid: ", 0), 0u) << e.what();
    }
}

// The devservice's update offer: minisign accepts its signature, and the
// updater installs its package.
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "devservice/devservice.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless.hpp"
#include "framework/plugins/catalogue.hpp"
#include "framework/plugins/updater.hpp"
#include "support/update_fixtures.hpp"

namespace korvo {
namespace {

using namespace korvo::testing;

TEST(DevServiceUpdate, OffersASignedPackageOnceWithEitherKindOfKey) {
    UpdateTempDir tmp;
    MinisignKey key(tmp.path() / "key");
    const std::string package = "#!/bin/sh\necho devservice build\n";
    write_file(tmp.path() / "package", package);

    for (bool own_key : {false, true}) {
        SCOPED_TRACE(own_key ? "a key pair of its own" : "the build tree's key");
        devservice::Options o;
        o.port = 0;
        o.update_version = "1.0.1";
        o.update_package = (tmp.path() / "package").string();
        o.updater_secret_key = own_key ? "" : key.secret_key().string();
        devservice::DevService service(o);
        service.start();
        if (!own_key) {
            EXPECT_EQ(service.updater_public_key(), key.pubkey_base64());
        }
        write_file(tmp.path() / "service.pub", unbase64(service.updater_public_key()));

        fs::path program = tmp.path() / (own_key ? "a" : "b") / "korvo";
        fs::create_directories(program.parent_path());
        write_file(program, "old", fs::perms::owner_all);
        fw::AppContext ctx;
        ctx.package.version = fw::parse_semver("1.0.0");
        ctx.configuration.plugins["updater"] = {
            {"active", true},
            {"endpoints", json::array({service.base_url() + "/app/updater/korvo_desktop"})},
            {"pubkey", service.updater_public_key()}};
        fw::Builder b(fw::core_plugins());
        b.plugin(std::make_shared<fw::UpdaterPlugin>());
        auto app = b.build(std::move(ctx), std::make_shared<fw::headless::HeadlessBackend>(),
                           std::make_shared<ProgramFilePlatform>(program));
        auto updater = app->state<fw::UpdaterPlugin>()->updater();

        auto update = updater.check();
        ASSERT_TRUE(update.has_value());
        EXPECT_EQ(update->version, "1.0.1");
        EXPECT_TRUE(minisign_verifies(tmp.path() / "service.pub", package, update->signature, tmp.path() / "v"));
#ifdef _WIN32
        // Windows updates by starting an installer (its own test is the update
        // flow's); this verified package is none, so it stops at that step.
        EXPECT_THROW(
            try { updater.download_and_install(*update, {}, {}); } catch (const fw::UpdaterError& e) {
                EXPECT_STREQ(e.what(), "the update package is not a Windows installer");
                throw;
            },
            fw::UpdaterError);
#else
        updater.download_and_install(*update, {}, {});
        EXPECT_EQ(read_file(program), package);
#endif
        EXPECT_FALSE(updater.check().has_value()) << "the update is offered only until it was downloaded";
        service.stop();
    }
}

TEST(DevServiceUpdate, TheClientOfThisBuildTreeTrustsTheDevserviceKey) {
    auto built_in = config::built_in_settings().updater_pubkey;
    if (built_in.empty()) GTEST_SKIP() << "this build has no updater key (minisign missing at configure time)";
    devservice::Options o;
    o.port = 0;
    devservice::DevService service(o);
    EXPECT_EQ(service.updater_public_key(), built_in);
    EXPECT_NO_THROW(fw::parse_update_public_key(built_in));
    // The base64 of a minisign public-key file: its comment line names the
    // key id in hexadecimal without leading zeros, so a key whose id starts
    // with zeros makes a shorter file than the usual 152 characters.
    EXPECT_GE(built_in.size(), 132u);
    EXPECT_LE(built_in.size(), 152u);
}

TEST(DevServiceUpdate, OffersNothingByDefault) {
    devservice::Options o;
    o.port = 0;
    devservice::DevService service(o);
    service.start();
    httplib::Client c("127.0.0.1", service.port());
    auto r = c.Get("/app/updater/korvo_desktop");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
}

}  // namespace
}  // namespace korvo

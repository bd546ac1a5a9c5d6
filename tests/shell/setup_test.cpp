/*
 * Starts the whole application in a child process with a scripted headless backend and checks that
 * a failed set-up (a tray the backend refuses, or a malformed built-in service address) ends the
 * process with code 101 and a telling message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/headless/headless.hpp"
#include "support/os.hpp"
#include "shell/shell.hpp"
#include "support/app_fixture.hpp"
#include "support/child_run.hpp"

using namespace korvo;

namespace {

// Never returns: the result of app->run() becomes the process exit code through std::exit, which
// is why it is called only inside a registered child.
[[noreturn]] void start_with(const std::function<void(fw::headless::HeadlessBackend&)>& script,
                             config::BuiltInSettings settings = config::built_in_settings()) {
    test::TempDir data;
    test::set_data_home(data.path());
    auto backend = std::make_shared<fw::headless::HeadlessBackend>();
    // The script runs before build_app, so the backend is already primed (for example, to fail its
    // tray) when start-up reaches it.
    script(*backend);
    shell::RunOptions o;
    o.args = {"korvo"};
    o.make_backend = [backend] { return backend; };
    o.platform = platform::make_platform();
    o.settings = std::move(settings);
    auto app = shell::build_app(o);
    std::exit(app->run());
}

// Started in a child process, as these end it.
const bool no_tray_child =
    test::register_child("start-without-tray", [](const std::string&) { start_with([](auto& b) { b.fail_tray("no tray host"); }); });
// The settings pair is the service base address and the public key; "not a url" cannot be parsed,
// so building the generated context fails during start-up.
const bool bad_address_child =
    test::register_child("start-with-bad-address", [](const std::string&) { start_with([](auto&) {}, {"not a url", ""}); });

}  // namespace

TEST(SetupExit, ATrayThatCannotBeBuiltEndsStartUpWithCode101) {
    auto end = test::run_child("start-without-tray", "");
    EXPECT_EQ(end.exit_code, 101) << end.output;
    EXPECT_THAT(end.output, ::testing::HasSubstr("Failed to setup app: no tray host"));
}

TEST(SetupExit, AMalformedServiceAddressEndsStartUpWithCode101) {
    auto end = test::run_child("start-with-bad-address", "");
    EXPECT_EQ(end.exit_code, 101) << end.output;
    EXPECT_THAT(end.output, ::testing::HasSubstr("failed to create the generated application context: the built-in "
                                                 "configuration is invalid: "));
}

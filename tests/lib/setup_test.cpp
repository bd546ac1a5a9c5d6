/*
 * Death tests that start the whole application on a headless backend with its data home in a fresh
 * temporary directory. Each test checks that a start-up failure ends the process with exit code
 * 101 and prints the expected message to stderr.
 */
#include <gtest/gtest.h>

#include "framework/headless/headless.hpp"
#include "support/os.hpp"
#include "lib/shell.hpp"
#include "support/app_fixture.hpp"

using namespace korvo;

namespace {

// Runs inside the death-test child. The script can arrange failures on the backend before the app
// is built. The process then ends with whatever run() returns, which is why the function never
// returns.
[[noreturn]] void start_with(const std::function<void(fw::headless::HeadlessBackend&)>& script,
                             config::BuildSettings settings = config::built_in_settings()) {
    test::TempDir data;
    test::set_data_home(data.path());
    auto backend = std::make_shared<fw::headless::HeadlessBackend>();
    script(*backend);
    lib::RunOptions o;
    o.args = {"korvo"};
    // The factory hands back the backend the script already configured, so the failure it set is
    // the one the app meets.
    o.make_backend = [backend] { return backend; };
    o.platform = platform::make_platform();
    o.settings = std::move(settings);
    auto app = lib::build_app(o);
    std::exit(app->run());
}

}  // namespace

TEST(SetupDeathTest, ATrayThatCannotBeBuiltEndsStartUpWithCode101) {
    EXPECT_EXIT(start_with([](auto& b) { b.fail_tray("no tray host"); }), ::testing::ExitedWithCode(101),
                "Failed to setup app: no tray host");
}

TEST(SetupDeathTest, AMalformedServiceAddressEndsStartUpWithCode101) {
    // The settings are a base address that does not parse and an empty public key, in the same
    // order the update tests build them. The parentheses in the expected text are escaped because
    // the death-test matcher reads it as a regular expression.
    EXPECT_EXIT(start_with([](auto&) {}, {"not a url", ""}), ::testing::ExitedWithCode(101),
                "failed to create the generated application context: called `Result::unwrap\\(\\)` on an `Err` value");
}

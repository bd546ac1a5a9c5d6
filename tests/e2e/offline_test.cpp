// The real program while the service cannot be reached: its window shows the
// program's own page in Spanish, which tries again by itself and then loads
// the page that was asked for.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

using namespace korvo;
using namespace korvo::e2e;

TEST(OfflineDesktop, TheAskedPageAppearsByItselfOnceTheServiceAnswersAgain) {
    Desktop d;
    d.start();
    ASSERT_TRUE(d.report("loaded:/login", 60s)) << d.log();

    // The service goes away; a second start asks for the panel, whose start
    // page cannot be loaded now.
    d.service().stop();
    pid_t second = d.start();
    ASSERT_EQ(d.wait_exit(second, 40s), std::optional<int>(0)) << d.log();
    ASSERT_TRUE(eventually([&] { return d.log().find("the page could not be loaded") != std::string::npos; }, 30s))
        << d.log();
    EXPECT_EQ(d.report_count("loaded:/inicio"), 0u);

    // Back again: within one round of retries the start page is there.
    d.service().start();
    EXPECT_TRUE(d.report("loaded:/inicio", 30s)) << d.log();
}

/*
 * Checks the benchmark helpers: how a watched file maps to its object key, and how client and
 * floor measurements run in alternating pairs to give ratios, their median and spread.
 */
#include "bench/harness.hpp"
#include "bench/watched_key.hpp"

#include <gtest/gtest.h>

using namespace korvo;

TEST(BenchHarness, AWatchedFileIsLookedForUnderItsFoldersName) {
    const struct {
        const char* file;
        const char* key;
    } cases[] = {
        {"/tmp/x/watched/nuevo-00001.txt", "PC/watched/nuevo-00001.txt"},
        {"/tmp/x/watched/sub/deep/a b.txt", "PC/watched/sub/deep/a%20b.txt"},
    };
    // The key is "PC/", then the watched folder's own name, then the relative path, with the space
    // written as %20.
    for (const auto& c : cases) EXPECT_EQ(bench::watched_object_key("/tmp/x/watched", c.file), c.key) << c.file;
}

TEST(BenchHarness, PairsAlternateTheirOrderAndGiveOneRatioEach) {
    std::vector<std::string> order;
    auto p = bench::run_pairs<double>(
        4, [&](int r) { order.push_back("client"); return 2.0 * (r + 1); },
        [&](int r) { order.push_back("floor"); return r == 2 ? 0.0 : 1.0; });
    // Pair r runs the client first when r is even and the floor first when r is odd.
    EXPECT_EQ(order, (std::vector<std::string>{"client", "floor", "floor", "client", "client", "floor", "floor", "client"}));
    // The third pair's floor gave nothing: no ratio for it.
    auto ratios = bench::pair_ratios(p, [](double x) { return x; });
    // Each ratio is client over floor: 2/1 and 4/1, pair 2 dropped for its zero floor, then 8/1.
    EXPECT_EQ(ratios, (std::vector<double>{2, 4, 8}));
    EXPECT_EQ(bench::median(ratios), 4);
    EXPECT_EQ(bench::spread(ratios), "2.00-8.00");
    // An even count takes the mean of the two middle sorted values: (2+3)/2.
    EXPECT_EQ(bench::median({3, 1, 2, 10}), 2.5);
}

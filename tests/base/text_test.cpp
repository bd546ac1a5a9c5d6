/*
 * Runs fill_template over a table of named cases: nested, self-referring, overlapping, empty and
 * absent placeholders. Each case's name is printed when it fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

using korvo::base::fill_template;

// One pass, left to right: what a value brings in is never searched again,
// whichever placeholder comes first in the list.
TEST(FillTemplate, FillsEachPlaceholderOnceAndNeverLooksIntoAValue) {
    struct Case {
        std::string name, text;
        korvo::base::TemplateValues values;
        std::string filled;
    };
    // Worked case: in "__A__B__", "__A__" matches at 0 and becomes "__", and the untouched rest
    // "B__" follows, so "__B__" exists only in the output and stays. At "__AB__" both "__A" and
    // "__AB__" match at 0, and the longer wins. An empty placeholder would match everywhere, so it
    // is skipped.
    const Case cases[] = {
        {"plain", "a __A__ b __B__ c", {{"__A__", "1"}, {"__B__", "2"}}, "a 1 b 2 c"},
        {"every occurrence", "__A____A__", {{"__A__", "x"}}, "xx"},
        {"a later placeholder inside an earlier value", "__A__ __B__", {{"__A__", "__B__"}, {"__B__", "2"}}, "__B__ 2"},
        {"an earlier placeholder inside a later value", "__A__ __B__", {{"__A__", "1"}, {"__B__", "__A__"}}, "1 __A__"},
        {"a value that holds its own name", "__A__", {{"__A__", "<__A__>"}}, "<__A__>"},
        {"a placeholder made by what comes before", "__A__B__", {{"__A__", "__"}, {"__B__", "b"}}, "__B__"},
        {"the longer of two at one place", "__AB__", {{"__A", "short"}, {"__AB__", "long"}}, "long"},
        {"none there", "nothing", {{"__A__", "1"}}, "nothing"},
        {"an empty placeholder is ignored", "ab", {{"", "x"}}, "ab"},
        {"empty text", "", {{"__A__", "1"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_template(c.text, c.values), c.filled) << c.name;
}

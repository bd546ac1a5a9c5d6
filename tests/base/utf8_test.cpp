#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace {

const std::string fffd = "\xEF\xBF\xBD";

// Each maximal invalid subpart is one U+FFFD: a lead byte and the bytes that
// may follow it so far, or a byte that can start nothing.
TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubpart) {
    struct Case {
        std::string bytes, text;
    };
    for (const Case& c : std::vector<Case>{
             {"plain ascii", "plain ascii"},
             {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
             {"a\xE2\x82", "a" + fffd},                      // cut short at the end
             {"\xE2\x82x", fffd + "x"},                      // cut short before ASCII
             {"\xC0\x80", fffd + fffd},                      // an overlong form starts nothing
             {"\xED\xA0\x80", fffd + fffd + fffd},           // a surrogate
             {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
             {"\xFF", fffd},
         })
        EXPECT_EQ(korvo::base::lossy_utf8(c.bytes), c.text) << c.text;
}

// Escaped names keep apart what the lossy text would make alike, and a
// U+FFFD of the name's own is escaped too.
TEST(EscapedName, NamesEachByteThatIsNotValidUtf8) {
    EXPECT_EQ(korvo::base::escaped_name("bad\xff.txt"), "bad" + fffd + "FF.txt");
    EXPECT_EQ(korvo::base::escaped_name("bad\xfe.txt"), "bad" + fffd + "FE.txt");
    EXPECT_EQ(korvo::base::escaped_name("a" + fffd), "a" + fffd + "EF" + fffd + "BF" + fffd + "BD");
    EXPECT_EQ(korvo::base::escaped_name("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace

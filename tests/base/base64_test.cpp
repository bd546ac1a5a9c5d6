#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"

using korvo::base::base64_decode;
using korvo::base::base64_encode;

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, SkipsBlanksAndLineEndsAnywhere) {
    EXPECT_EQ(base64_decode(" Zm9v\r\nYmE\t=\n"), "fooba");
    EXPECT_EQ(base64_decode("Zg = =  "), "f");
    EXPECT_EQ(base64_decode(std::string("Zm\0""9v", 5)), "foo");
}

TEST(Base64, RefusesWhatIsNotBase64) {
    const char* bad[] = {
        "***",       // not of the alphabet
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zm8",       // padding missing
        "Zh==",      // leftover bits not zero
        "Z",         // six bits make no byte
        "Zm9v=",     // padding where none is due
        "Zg==Zg==",  // text after the padding
        "Zm9v-_",    // the URL alphabet
    };
    for (const char* t : bad) EXPECT_EQ(base64_decode(t), std::nullopt) << t;
}

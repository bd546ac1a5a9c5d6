/*
 * Tests how command arguments are read from a page call and how its answer is sent. arg_text and
 * arg_optional_text take a named key from the call's JSON args and throw ArgError with a message
 * that names both the key and the command. pixels and whole_in_range turn JSON numbers into
 * integers within a range, and Responder delivers a single answer. The helpers build a bare
 * InvokeCall and turn any ArgError into its message, so each case reduces to comparing one string.
 */
#include <gtest/gtest.h>

#include <limits>

#include "framework/invoke.hpp"

using namespace korvo;
using fw::arg_optional_text;
using fw::arg_text;

namespace {

fw::InvokeCall call_with(const std::string& name, json args, bool bytes = false) {
    fw::InvokeCall c;
    c.name = name;
    c.args = std::move(args);
    c.bytes_payload = bytes;
    return c;
}

// Only ArgError is caught; any other exception escapes and fails the test, and "(accepted)" marks
// a call that threw nothing.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const fw::ArgError& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace

// If args is not an object (an array, a string or null), the key counts as missing rather than as
// a type error. Lookup is case-sensitive, so "Password" is missing too. A bytes payload gets its
// own message even with empty args.
TEST(Args, RequiredTextRejections) {
    const std::string pre = "invalid args `password` for command `login`: ";
    struct Case {
        json args;
        bool bytes;
        std::string expected;
    } cases[] = {
        {{{"email", "a"}}, false, pre + "command login missing required key password"},
        {{{"password", nullptr}}, false, pre + "invalid type: null, expected a string"},
        {{{"password", true}}, false, pre + "invalid type: boolean `true`, expected a string"},
        {{{"password", 5}}, false, pre + "invalid type: integer `5`, expected a string"},
        {{{"password", -5}}, false, pre + "invalid type: integer `-5`, expected a string"},
        {{{"password", 1.5}}, false, pre + "invalid type: floating point `1.5`, expected a string"},
        {{{"password", json::array()}}, false, pre + "invalid type: sequence, expected a string"},
        {{{"password", json::object()}}, false, pre + "invalid type: map, expected a string"},
        {json::array({"x"}), false, pre + "command login missing required key password"},
        {"text", false, pre + "command login missing required key password"},
        {nullptr, false, pre + "command login missing required key password"},
        {{}, true,
         pre + "command login expected a value for key password but the IPC call used a bytes payload"},
        {{{"Password", "x"}}, false, pre + "command login missing required key password"},
    };
    for (const auto& c : cases) {
        auto call = call_with("login", c.args, c.bytes);
        EXPECT_EQ(error_of([&] { arg_text(call, "password"); }), c.expected) << c.args.dump();
    }
}

TEST(Args, AcceptedValues) {
    // Extra keys are ignored, and an empty string is still a valid text.
    auto call = call_with("login", {{"password", ""}, {"extra", 1}});
    EXPECT_EQ(arg_text(call, "password"), "");

    // Absent, null and non-object args all yield nullopt in the optional form, but a present value
    // of the wrong type still throws.
    auto none = call_with("list_files", json::object());
    EXPECT_EQ(arg_optional_text(none, "folderId"), std::nullopt);
    auto null = call_with("list_files", {{"folderId", nullptr}});
    EXPECT_EQ(arg_optional_text(null, "folderId"), std::nullopt);
    auto text = call_with("list_files", {{"folderId", "f1"}});
    EXPECT_EQ(arg_optional_text(text, "folderId"), "f1");
    auto array = call_with("list_files", json::array());
    EXPECT_EQ(arg_optional_text(array, "folderId"), std::nullopt);

    auto number = call_with("list_files", {{"folderId", 3}});
    EXPECT_EQ(error_of([&] { arg_optional_text(number, "folderId"); }),
              "invalid args `folderId` for command `list_files`: invalid type: integer `3`, expected a string");
    auto bytes = call_with("list_files", {}, true);
    EXPECT_NE(error_of([&] { arg_optional_text(bytes, "folderId"); }).find("bytes payload"), std::string::npos);
}

// The first answer wins and returns true; later resolve or reject calls return false and never
// reach the callback.
TEST(Args, ResponderAnswersOnce) {
    std::vector<std::pair<bool, std::string>> got;
    {
        auto r = std::make_shared<fw::Responder>([&](bool ok, const std::string& t) { got.emplace_back(ok, t); });
        EXPECT_TRUE(r->resolve_json("true"));
        EXPECT_FALSE(r->reject("late"));
        EXPECT_FALSE(r->resolve_json("1"));
    }
    {
        // Dropped without an answer: the page still hears back.
        auto r = std::make_shared<fw::Responder>([&](bool ok, const std::string& t) { got.emplace_back(ok, t); });
    }
    // Two answers are expected: "true" from the first responder, and a failure sent when the
    // second was destroyed unanswered.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(true, std::string("true")));
    EXPECT_FALSE(got[1].first);
}

// Numbers that become integers: NaN, the infinities and whatever lies past
// the range are refused, never converted.
TEST(Args, WholeNumbersWithinTheirRange) {
    // The args stay empty: pixels gets its value directly, and the call only supplies the command
    // name for the message.
    auto call = call_with("plugin:window|monitor_from_point", json::object());
    const std::string pre = "invalid args `x` for command `plugin:window|monitor_from_point`: ";
    const std::string outside = pre + "the number lies outside -2147483648 to 2147483647";
    struct Case {
        json value;
        std::string expected;  // the integer in text, or the error
    } cases[] = {
        {0, "0"},
        {-7.9, "-7"},
        {2147483647, "2147483647"},
        {2147483647.5, "2147483647"},
        {-2147483648LL, "-2147483648"},
        {2147483648LL, outside},
        {-2147483649LL, outside},
        {std::numeric_limits<std::uint64_t>::max(), outside},
        {1e300, outside},
        {-1e300, outside},
        {std::numeric_limits<double>::quiet_NaN(), outside},
        {std::numeric_limits<double>::infinity(), outside},
        {-std::numeric_limits<double>::infinity(), outside},
        {"1", pre + "invalid type: string \"1\", expected a number"},
        {nullptr, pre + "invalid type: null, expected a number"},
    };
    // Fractions are cut toward zero before the range check, so -7.9 gives -7 and 2147483647.5
    // stays inside, while 2147483648 is outside. A string "1" is never parsed.
    for (const auto& c : cases) {
        std::string got;
        try {
            got = std::to_string(fw::pixels(call, "x", c.value));
        } catch (const fw::ArgError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.value.dump();
    }
    // The widest range, where a double's bound rounds up past the integer's.
    const auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(fw::whole_in_range(call, "x", json(max), 0, max), max);
    EXPECT_EQ(error_of([&] { fw::whole_in_range(call, "x", json(9.3e18), 0, max); }),
              pre + "the number lies outside 0 to 9223372036854775807");
    EXPECT_EQ(error_of([&] { fw::whole_in_range(call, "x", json(-1), 0, max); }),
              pre + "the number lies outside 0 to 9223372036854775807");
}

// The records' written form keeps the declared key order; generic values
// inside them keep sorted keys.
#include "commands/records.hpp"

#include <gtest/gtest.h>

using namespace korvo;
using namespace korvo::commands;

TEST(Records, WrittenInDeclaredOrder) {
    LoginResult ok;
    ok.success = true;
    ok.token = "T";
    ok.user = json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
    EXPECT_EQ(ok.to_json().dump(), R"({"success":true,"token":"T","user":{"a":{"b":3,"y":2},"z":1},"error":null})");
    // A failure writes every field it leaves unset as null, in the same key order.
    EXPECT_EQ(LoginResult::failure("e").to_json().dump(), R"({"success":false,"token":null,"user":null,"error":"e"})");

    // The unknown key "x" is dropped and "size" stays an object. The absent "type" and "mimeType"
    // come out as null below.
    auto file = parse_korvo_file(json::parse(R"({"modified":"m","size":{"q":1,"p":2},"name":"n","id":"7","x":0})"));
    ASSERT_TRUE(file);
    FileListResult list;
    list.success = true;
    list.files = {*file};
    EXPECT_EQ(list.to_json().dump(),
              R"({"success":true,"files":[{"id":"7","name":"n","type":null,"size":{"p":2,"q":1},"mimeType":null,"modified":"m"}],"error":null})");
    // Unlike LoginResult, a failed list writes "files" as an empty array, not null.
    EXPECT_EQ(FileListResult::failure("No autenticado").to_json().dump(),
              R"({"success":false,"files":[],"error":"No autenticado"})");
}

TEST(Records, LoginResponseRules) {
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {R"( {"token":"t","user":null} )", true},
        {R"({"token":"t","user":1,"ok":null,"refreshToken":null,"other":{"token":1,"token":2}})", true},
        {R"({"token":"t","user":1,"user":2})", false},
        {R"({"tok\u0065n":"t","user":1,"token":"u"})", false},  // an escaped key is the same key
        {R"({"token":null,"user":1})", false},
        {R"({"token":"t","user":1,"refreshToken":{}})", false},
        {R"({"token":"t","user":1} x)", false},
        {R"([true,"t","r",[]])", true},
        {R"([true,"t","r"])", false},
        {R"("t")", false},
        {"", false},
        // A user record nested past the bound is refused before it is copied anywhere.
        {R"({"token":"t","user":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
        {R"({"token":"t","user":)" + std::string(511, '[') + std::string(511, ']') + "}", true},
    };
    // A repeated top-level key is refused, even when one spelling is escaped, while repeats inside
    // a nested value are not. A null token, an object refreshToken, trailing text and an empty
    // body are refused. The array form needs four elements: three are refused. Nesting of 511
    // levels passes and 100000 does not.
    for (const auto& c : cases) EXPECT_EQ(parse_login_response(c.body).has_value(), c.ok) << c.body.substr(0, 80);
    // In the array form the first three positions are the flag, the token and the refresh token.
    auto r = parse_login_response(R"([true,"t","r",{"b":1}])");
    EXPECT_EQ(r->refresh_token, "r");
    EXPECT_EQ(r->ok, true);
}

// The real program under the desktop session: a devservice page in the main
// window calls store commands through the page API; the admitted ones work on
// the real store file, the refused one answers the gate's text and runs not.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/harness.hpp"

using namespace korvo;
using namespace korvo::e2e;

TEST(AccessControlE2E, PageInTheMainWindowCallsAdmittedAndRefusedStoreCommands) {
    // The devservice's own pages; its login page leads to the access-control
    // page, which reports what its calls answered.
    Desktop d([](devservice::Options& o) { o.pages_dir = devservice::built_pages_dir(); });
    auto& srv = d.service().server();
    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/login") return httplib::Server::HandlerResponse::Unhandled;
        res.set_redirect("/acl-check");
        return httplib::Server::HandlerResponse::Handled;
    });
    srv.Post("/acl-check/report", [&d](const httplib::Request& req, httplib::Response& res) {
        d.add_report("acl", json::parse(req.body, nullptr, false));
        res.status = 204;
    });
    d.start();

    auto got = d.report("acl", 60s);
    ASSERT_TRUE(got) << "the page reported nothing; the program said:\n" << d.log();
    json expected = json::array({
        {{"cmd", "plugin:store|load"}, {"ok", true}, {"value", 1}},
        {{"cmd", "plugin:store|set"}, {"ok", true}, {"value", nullptr}},
        {{"cmd", "plugin:store|save"}, {"ok", true}, {"value", nullptr}},
        {{"cmd", "plugin:store|clear"}, {"ok", false}, {"value", "Command plugin:store|clear not allowed by ACL"}},
        {{"cmd", "plugin:store|get"}, {"ok", true}, {"value", {"hola", true}}},
    });
    EXPECT_EQ(*got, expected) << d.log();

    std::ifstream in(d.home() / "data" / "com.tavemi.korvo" / "acl-check.json");
    EXPECT_EQ(json::parse(in, nullptr, false), json({{"greeting", "hola"}}));
}

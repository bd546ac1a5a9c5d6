// The call gate in the page-call bridge: which calls it admits from which
// windows and pages, the exact refusal, and that a refused call never runs.
#include <gtest/gtest.h>

#include "framework/acl_app.hpp"
#include "framework/plugins/store.hpp"

namespace korvo::acl_test {
namespace {

std::string refusal(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

TEST(CallGate, AdmissionTable) {
    RunningApp g{gate()};
    const std::string local = service + "/inicio";
    struct Row {
        std::string cmd;
        std::string window;
        std::string page;
        bool admitted;
        json args = json::object();
    };
    const std::vector<Row> rows = {
        // Admitted: a key of the table, a listed window, a page of the service.
        {"plugin:event|listen", "main", service + "/login", true, {{"event", "sync-trigger"}, {"handler", 7}}},
        {"plugin:event|emit", "korvo_correo", service + "/correo", true, {{"event", "ping"}}},
        {"plugin:window|show", "main", local, true},
        {"plugin:os|hostname", "korvo_tablero", service + "/tablero?standalone=true", true},
        {"plugin:fs|write", "korvo_mensajes", service + "/mensajes", true},
        {"plugin:fs|open", "main", local, true},
        {"plugin:shell|open", "korvo_calendario", service + "/calendario", true},
        {"plugin:store|get", "main", local + "#x", true},
        // Keys outside the table.
        {"plugin:updater|check", "main", local, false},
        {"plugin:os|platform", "main", local, false},
        {"plugin:store|keys", "main", local, false},
        {"plugin:fs|mkdir", "main", local, false},
        {"plugin:fs|remove", "main", local, false},
        {"plugin:shell|execute", "main", local, false},
        // Malformed keys, "core:" in the key, a trailing space, other case.
        {"plugin:window", "main", local, false},
        {"plugin:|show", "main", local, false},
        {"plugin:window|", "main", local, false},
        {"plugin:", "main", local, false},
        {"plugin:core:window|show", "main", local, false},
        {"plugin:window|show ", "main", local, false},
        {"plugin:window|Show", "main", local, false},
        {"plugin:window||show", "main", local, false},
        // Windows that are not listed: labels match whole and by case.
        {"plugin:window|show", "Main", local, false},
        {"plugin:window|show", "main2", local, false},
        {"plugin:window|show", "settings", local, false},
        {"plugin:window|show", "korvo_Correo", local, false},
        // Pages on another scheme, host or port, or with no address at all.
        {"plugin:window|show", "main", "https://127.0.0.1:29600/inicio", false},
        {"plugin:window|show", "main", "http://localhost:29600/inicio", false},
        {"plugin:window|show", "main", "http://127.0.0.1:29601/inicio", false},
        {"plugin:window|show", "main", "http://evil.example/inicio", false},
        {"plugin:window|show", "main", "about:blank", false},
        // The program's own commands: free from local pages, refused elsewhere.
        {"list_files", "main", local, true},
        {"list_files", "settings", local, true},
        {"list_files", "main", "http://evil.example/", false},
        {"get_version", "main", "http://127.0.0.1:29601/", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cmd + " | " + r.window + " | " + r.page);
        auto a = g.call(r.window, r.page, r.cmd, r.args);
        if (r.admitted) {
            EXPECT_NE(a.value, json(refusal(r.cmd)));
            EXPECT_NE(a.value, json("no answer"));
        } else {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, json(refusal(r.cmd)));
        }
    }
    EXPECT_EQ(g.own_calls(), (std::vector<std::string>{"list_files", "list_files"}));
}

// A refused call never reaches its command: nothing is written, and the
// program's own handler never sees it.
TEST(CallGate, RefusedCallsRunNothing) {
    RunningApp g{gate()};
    const std::string local = service + "/inicio";
    auto rid = g.call("main", local, "plugin:store|load", {{"path", "gate.json"}});
    ASSERT_TRUE(rid.ok) << rid.value;
    json set = {{"rid", rid.value}, {"key", "leak"}, {"value", 1}};
    EXPECT_EQ(g.call("main", "http://evil.example/", "plugin:store|set", set).value, json(refusal("plugin:store|set")));
    EXPECT_EQ(g.call("settings", local, "plugin:store|set", set).value, json(refusal("plugin:store|set")));
    EXPECT_EQ(g.call("main", local, "plugin:store|clear", {{"rid", rid.value}}).value, json(refusal("plugin:store|clear")));
    EXPECT_EQ(g.call("main", "http://evil.example/", "logout").value, json(refusal("logout")));
    EXPECT_EQ(g.call("main", local, "plugin:store|get", {{"rid", rid.value}, {"key", "leak"}}).value, json::array({nullptr, false}));
    EXPECT_FALSE(fw::open_store(*g.app, "gate.json")->has("leak"));
    EXPECT_TRUE(g.own_calls().empty());
    // The key and the frame are checked before the gate: no answer at all.
    auto wrong_key = g.window("main", local)->call("plugin:store|set", set, std::string("not-the-key"), true,
                                                    std::chrono::milliseconds(300));
    EXPECT_EQ(wrong_key.value, json("no answer"));
    EXPECT_FALSE(fw::open_store(*g.app, "gate.json")->has("leak"));
}

}  // namespace
}  // namespace korvo::acl_test

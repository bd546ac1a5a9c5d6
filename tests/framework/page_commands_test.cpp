// The event commands and the store's page commands, called by pages through
// the bridge and the gate.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "config/store_files.hpp"
#include "framework/acl_app.hpp"
#include "framework/plugins/store.hpp"
#include "support/eventually.hpp"

namespace korvo::acl_test {
namespace {


TEST(EventCommands, ListenEmitAndEmitTo) {
    RunningApp g{gate()};
    auto main = g.window("main", page);
    auto correo = g.window("korvo_correo", service + "/correo");

    EXPECT_EQ(g.call("main", page, "plugin:event|listen", {{"event", "sync-trigger"}, {"handler", 41}}).value, json(41));
    EXPECT_TRUE(g.call("main", page, "plugin:event|unlisten", {{"event", "sync-trigger"}, {"eventId", 41}}).ok);
    // Events reach the pages that listen for them.
    for (auto [label, at, event] : {std::tuple{"main", page, "korvo-refresh"},
                                    std::tuple{"korvo_correo", service + "/correo", "korvo-refresh"},
                                    std::tuple{"korvo_correo", service + "/correo", "only-correo"}})
        ASSERT_TRUE(g.call(label, at, "plugin:event|listen", {{"event", event}, {"handler", 7}}).ok) << label;

    auto a = g.call("main", page, "plugin:event|emit", {{"event", "korvo-refresh"}, {"payload", {{"n", 1}}}});
    ASSERT_TRUE(a.ok) << a.value;
    a = g.call("main", page, "plugin:event|emit_to", {{"target", "korvo_correo"}, {"event", "only-correo"}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(g.call("main", page, "plugin:event|emit_to", {{"target", "nowhere"}, {"event", "lost"}}).ok);
    g.backend->sync();

    auto names = [](const std::vector<fw::headless::PageEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.event);
        return out;
    };
    EXPECT_EQ(names(main->events()), std::vector<std::string>{"korvo-refresh"});
    EXPECT_EQ(main->events()[0].payload, json({{"n", 1}}));
    EXPECT_EQ(names(correo->events()), (std::vector<std::string>{"korvo-refresh", "only-correo"}));
    EXPECT_EQ(correo->events()[1].payload, json());

    struct Bad {
        const char* cmd;
        json args;
        std::string error;
    };
    const std::string bad_name = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
    const std::vector<Bad> bad = {
        {"plugin:event|listen", {{"event", "a b"}, {"handler", 1}}, bad_name},
        {"plugin:event|emit", {{"event", ""}}, bad_name},
        {"plugin:event|listen", {{"event", "x"}},
         "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key handler"},
        {"plugin:event|listen", {{"event", "x"}, {"handler", "7"}},
         "invalid args `handler` for command `plugin:event|listen`: invalid type: string \"7\", expected u64"},
        {"plugin:event|emit_to", {{"event", "x"}},
         "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key target"},
    };
    for (const auto& b : bad) {
        auto r = g.call("main", page, b.cmd, b.args);
        EXPECT_FALSE(r.ok) << b.args;
        EXPECT_EQ(r.value, json(b.error));
    }
}

// The pages' store commands work on the very store the program opens.
TEST(StoreCommands, SharedWithTheProgramAndSaved) {
    RunningApp g{gate()};
    auto program = fw::open_store(*g.app, config::sync_store_file);
    ASSERT_TRUE(program);
    program->set("sync_folder", "/home/u/Korvo");

    auto rid = g.call("main", page, "plugin:store|load", {{"path", config::sync_store_file}});
    ASSERT_TRUE(rid.ok) << rid.value;
    auto call = [&](const char* cmd, json args) {
        args["rid"] = rid.value;
        return g.call("main", page, std::string("plugin:store|") + cmd, args);
    };
    EXPECT_EQ(call("get", {{"key", "sync_folder"}}).value, json::array({"/home/u/Korvo", true}));
    EXPECT_EQ(call("get", {{"key", "missing"}}).value, json::array({nullptr, false}));
    EXPECT_TRUE(call("set", {{"key", "folders"}, {"value", json::array({1, 2})}}).ok);
    EXPECT_EQ(program->get("folders"), json::array({1, 2}));
    EXPECT_EQ(call("delete", {{"key", "sync_folder"}}).value, json(true));
    EXPECT_EQ(call("delete", {{"key", "sync_folder"}}).value, json(false));
    EXPECT_FALSE(program->has("sync_folder"));
    ASSERT_TRUE(call("save", json::object()).ok);

    std::ifstream in(g.data_dir() / config::sync_store_file);
    json saved = json::parse(in, nullptr, false);
    EXPECT_EQ(saved, json({{"folders", {1, 2}}}));
}

// A page closes the store it loaded: what is pending is written, the store
// ends (its auto-save holds it only weakly) and the next load reads the file
// afresh, which no late auto-save of the old store writes over.
TEST(StoreCommands, ClosingWritesPendingChangesAndEndsTheStore) {
    RunningApp g{gate()};
    auto rid = g.call("main", page, "plugin:store|load", {{"path", "p.json"}}).value;
    std::weak_ptr<fw::Store> old = fw::open_store(*g.app, "p.json");
    ASSERT_TRUE(g.call("main", page, "plugin:store|set", {{"rid", rid}, {"key", "a"}, {"value", 1}}).ok);
    auto closed = g.call("main", page, "plugin:resources|close", {{"rid", rid}});
    ASSERT_TRUE(closed.ok) << closed.value;
    std::ifstream in(g.data_dir() / "p.json");
    EXPECT_EQ(json::parse(in, nullptr, false), json({{"a", 1}}));
    EXPECT_TRUE(test::eventually([&] { return old.expired(); })) << "the closed store lives on";
    EXPECT_EQ(g.call("main", page, "plugin:store|get", {{"rid", rid}, {"key", "a"}}).value,
              json("resource id " + rid.dump() + " is invalid"));
    EXPECT_EQ(g.call("main", page, "plugin:resources|close", {{"rid", rid}}).value,
              json("resource id " + rid.dump() + " is invalid"));

    // A program's store closed with a change pending writes it too.
    auto program = fw::open_store(*g.app, "q.json");
    program->set("b", 2);
    g.app->try_state<fw::StorePlugin>()->close("q.json");
    std::ifstream q(g.data_dir() / "q.json");
    EXPECT_EQ(json::parse(q, nullptr, false), json({{"b", 2}}));
    program->set("late", true);  // closed: no auto-save writes this over a newer file
    std::ofstream(g.data_dir() / "q.json") << R"({"c": 3})";
    auto reopened = fw::open_store(*g.app, "q.json");
    EXPECT_EQ(reopened->entries(), json({{"c", 3}}));
    // Auto-saves run on the runtime's timers: the closed store's change set
    // none, so nothing is left to write over the newer file.
    EXPECT_EQ(g.app->runtime().timers()->pending(), 0u);
    std::ifstream q2(g.data_dir() / "q.json");
    EXPECT_EQ(json::parse(q2, nullptr, false), json({{"c", 3}}));
}

// A store's id belongs to the window whose page loaded it, as every page
// resource does; the store behind the ids is one per file.
TEST(StoreCommands, IdsBelongToTheWindowThatLoadedThem) {
    RunningApp g{gate()};
    const std::string correo = service + "/correo";
    auto mine = g.call("main", page, "plugin:store|load", {{"path", config::auth_store_file}}).value;
    auto theirs = g.call("korvo_correo", correo, "plugin:store|load", {{"path", config::auth_store_file}}).value;
    ASSERT_TRUE(mine.is_number_unsigned() && theirs.is_number_unsigned()) << mine << theirs;
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(g.call("main", page, "plugin:store|load", {{"path", config::auth_store_file}}).value, mine);
    ASSERT_TRUE(g.call("main", page, "plugin:store|set", {{"rid", mine}, {"key", "token"}, {"value", "T"}}).ok);
    EXPECT_EQ(g.call("korvo_correo", correo, "plugin:store|get", {{"rid", theirs}, {"key", "token"}}).value,
              json::array({"T", true}));

    const std::string invalid = "resource id " + mine.dump() + " is invalid";
    struct Row {
        const char* cmd;
        json args;
    } rows[] = {
        {"plugin:store|get", {{"rid", mine}, {"key", "token"}}},
        {"plugin:store|set", {{"rid", mine}, {"key", "token"}, {"value", "ATTACKER"}}},
        {"plugin:store|delete", {{"rid", mine}, {"key", "token"}}},
        {"plugin:store|save", {{"rid", mine}}},
        {"plugin:resources|close", {{"rid", mine}}},
    };
    for (const auto& r : rows) EXPECT_EQ(g.call("korvo_correo", correo, r.cmd, r.args).value, json(invalid)) << r.cmd;
    EXPECT_EQ(fw::open_store(*g.app, config::auth_store_file)->get("token"), json("T"));

    // Closing one window's id leaves the other's working on the same store.
    ASSERT_TRUE(g.call("korvo_correo", correo, "plugin:resources|close", {{"rid", theirs}}).ok);
    EXPECT_EQ(g.call("main", page, "plugin:store|get", {{"rid", mine}, {"key", "token"}}).value, json::array({"T", true}));
    EXPECT_EQ(g.call("korvo_correo", correo, "plugin:store|get", {{"rid", theirs}, {"key", "token"}}).value,
              json("resource id " + theirs.dump() + " is invalid"));
}

TEST(StoreCommands, BadInput) {
    RunningApp g{gate()};
    auto rid = g.call("main", page, "plugin:store|load", {{"path", "p.json"}}).value;
    struct Row {
        const char* cmd;
        json args;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"load", {{"path", "../escape.json"}}, "the store `../escape.json` must be a file name in the application's data folder"},
        {"load", {{"path", "/etc/passwd"}}, "the store `/etc/passwd` must be a file name in the application's data folder"},
        {"load", {{"path", "sub/x.json"}}, "the store `sub/x.json` must be a file name in the application's data folder"},
        {"load", {{"path", ".."}}, "the store `..` must be a file name in the application's data folder"},
        {"load", {{"path", ""}}, "the store `` must be a file name in the application's data folder"},
        // Its temporary and damaged copies' names would pass the file system's bound of a name.
        {"load", {{"path", std::string(201, 'n')}},
         "the store name `" + std::string(201, 'n') + "` is 201 bytes long; a store's name may have at most 200"},
        {"load", json::object(), "invalid args `path` for command `plugin:store|load`: command plugin:store|load missing required key path"},
        {"get", {{"rid", 999}, {"key", "a"}}, "resource id 999 is invalid"},
        {"get", {{"rid", rid}}, "invalid args `key` for command `plugin:store|get`: command plugin:store|get missing required key key"},
        {"set", {{"rid", -1}, {"key", "a"}}, "invalid args `rid` for command `plugin:store|set`: invalid type: integer `-1`, expected u64"},
        {"save", {{"rid", 999}}, "resource id 999 is invalid"},
    };
    for (const auto& r : rows) {
        auto a = g.call("main", page, std::string("plugin:store|") + r.cmd, r.args);
        EXPECT_FALSE(a.ok) << r.cmd << " " << r.args;
        EXPECT_EQ(a.value, json(r.error));
    }
    EXPECT_FALSE(std::filesystem::exists(g.data_dir().parent_path() / "escape.json"));
    // The longest name a page may give is saved, and so are its copies' names.
    const std::string longest = std::string(200 - 5, 'n') + ".json";
    auto kept = g.call("main", page, "plugin:store|load", {{"path", longest}}).value;
    ASSERT_TRUE(g.call("main", page, "plugin:store|set", {{"rid", kept}, {"key", "a"}, {"value", 1}}).ok);
    auto saved = g.call("main", page, "plugin:store|save", {{"rid", kept}});
    EXPECT_TRUE(saved.ok) << saved.value;
    EXPECT_TRUE(std::filesystem::exists(g.data_dir() / longest));
}

#ifdef __linux__
std::size_t threads_now() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
}
#endif

// Auto-saves run on the runtime's timers: thousands of stores with a change
// pending take no thread each, and every one of them is saved. A window's
// pages hold a bounded number of stores; a load past it is refused before
// anything is opened, and closing one makes room again.
TEST(StoreCommands, ManyStoresOnAFewThreadsAndABoundPerWindow) {
    RunningApp g{gate()};
#ifdef __linux__
    const std::size_t before = threads_now();
#endif
    std::vector<std::shared_ptr<fw::Store>> held;
    for (int i = 0; i < 3000; ++i) {
        held.push_back(fw::open_store(*g.app, "s" + std::to_string(i) + ".json"));
        ASSERT_TRUE(held.back());
        held.back()->set("n", i);
    }
    std::vector<json> rids;
    for (std::size_t i = 0; i < fw::max_page_stores_per_window; ++i) {
        auto rid = g.call("main", page, "plugin:store|load", {{"path", "p" + std::to_string(i) + ".json"}});
        ASSERT_TRUE(rid.ok) << i << " " << rid.value;
        ASSERT_TRUE(g.call("main", page, "plugin:store|set", {{"rid", rid.value}, {"key", "n"}, {"value", i}}).ok);
        rids.push_back(rid.value);
    }
#ifdef __linux__
    EXPECT_LT(threads_now(), before + 32) << "threads grow with the stores";
#endif
    auto saved = [&](const std::string& name, int n) {
        std::ifstream in(g.data_dir() / name);
        return json::parse(in, nullptr, false) == json({{"n", n}});
    };
    // Each save writes and flushes its own file: they take a while together.
    EXPECT_TRUE(test::eventually(
        [&] {
            for (int i = 0; i < 3000; ++i)
                if (!saved("s" + std::to_string(i) + ".json", i)) return false;
            return true;
        },
        std::chrono::minutes(2)));
    EXPECT_TRUE(test::eventually([&] { return saved("p0.json", 0); }));
    // Closed with nothing pending, they are not written again at exit.
    held.clear();
    for (int i = 0; i < 3000; ++i) g.app->try_state<fw::StorePlugin>()->close("s" + std::to_string(i) + ".json");

    auto refused = g.call("main", page, "plugin:store|load", {{"path", "one-more.json"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json("this window holds " + std::to_string(fw::max_page_stores_per_window) +
                                  " stores, the most a window may have open; close one (plugin:resources|close) before "
                                  "loading another"));
    EXPECT_FALSE(std::filesystem::exists(g.data_dir() / "one-more.json"));
    // A store the window holds already keeps its id; another window has room of its own.
    EXPECT_EQ(g.call("main", page, "plugin:store|load", {{"path", "p0.json"}}).value, rids[0]);
    EXPECT_TRUE(g.call("korvo_correo", service + "/correo", "plugin:store|load", {{"path", "one-more.json"}}).ok);
    ASSERT_TRUE(g.call("main", page, "plugin:resources|close", {{"rid", rids[0]}}).ok);
    EXPECT_TRUE(g.call("main", page, "plugin:store|load", {{"path", "one-more.json"}}).ok);
}

// An error text that quotes a page's text quotes all of it: a NUL in it
// would otherwise end the whole error there ("the store `a").
TEST(PageTexts, ErrorsQuoteThemWhole) {
    RunningApp g{gate()};
    const std::string nul("a\0b\n", 4);
    const std::string shown = "a\\u0000b\\u000a";
    struct Row {
        const char* cmd;
        json args;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"plugin:store|load", {{"path", nul}}, "the store `" + shown + "` must be a file name in the application's data folder"},
        {"plugin:path|resolve_directory", {{"directory", nul}}, "unknown base folder `" + shown + "`"},
        {"plugin:path|resolve_directory", {{"directory", "home"}, {"path", "/" + nul}},
         "the path `/" + shown + "` must be relative to the base folder"},
        {"plugin:tray|remove_by_id", {{"id", nul}}, "no tray icon has the id `" + shown + "`"},
        {"plugin:menu|new", {{"kind", nul}},
         "unknown menu kind `" + shown + "` (there are Menu, Submenu, MenuItem, Check, Icon and Predefined)"},
        {"plugin:dialog|message", {{"message", "m"}, {"kind", nul}},
         "invalid args `kind` for command `plugin:dialog|message`: unknown value `" + shown +
             "`, expected one of info, warning, error"},
        {"plugin:dialog|open", {{"defaultPath", nul}},
         "invalid args `defaultPath` for command `plugin:dialog|open`: `" + shown + "` is not an absolute path"},
    };
    for (const auto& r : rows) {
        auto a = g.call("main", page, r.cmd, r.args);
        EXPECT_FALSE(a.ok) << r.cmd;
        EXPECT_EQ(a.value, json(r.error)) << r.cmd;
    }
}

}  // namespace
}  // namespace korvo::acl_test

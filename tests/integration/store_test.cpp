// The key-value store files behind the token store: one shared store per
// file, atomic private files, damaged files kept aside, the delayed save and
// the save at exit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "framework/plugins/store.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"

using namespace korvo;
namespace fs = std::filesystem;

namespace {

bool eventually(const std::function<bool()>& test) {
    for (int i = 0; i < 200; ++i) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

json file_json(const fs::path& p) { return json::parse(test::read_file(p), nullptr, false); }

}  // namespace

TEST(StoreFiles, SharedPrivateAndSavedLaterOrAtExit) {
    test::RunningApp running;
    auto a = fw::open_store(*running.app, "korvo-auth.json");
    auto b = fw::open_store(*running.app, "korvo-auth.json");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);  // every opener shares one store
    auto file = running.data_dir() / "korvo-auth.json";

    a->set("token", "t1");
    EXPECT_EQ(b->get("token"), json("t1"));
    EXPECT_TRUE(eventually([&] { return fs::exists(file) && file_json(file) == json{{"token", "t1"}}; }));
    EXPECT_EQ(fs::status(running.data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::read_file(file), "{\n  \"token\": \"t1\"\n}");

    auto sync = fw::open_store(*running.app, "korvo-sync.json");
    sync->set("sync_folder", "/x");
    a->set("user", {{"b", 1}, {"a", 2}});
    running.app->exit(0);  // every open store is saved once more
    EXPECT_EQ(file_json(running.data_dir() / "korvo-sync.json"), (json{{"sync_folder", "/x"}}));
    EXPECT_EQ(file_json(file)["user"], (json{{"a", 2}, {"b", 1}}));
    // Nothing but the stores is left in the folder: no temporary files.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(running.data_dir())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"korvo-auth.json", "korvo-sync.json"}));
}

TEST(StoreFiles, ADamagedFileIsKeptAsideAndTheStoreStartsEmpty) {
    test::RunningApp running;
    auto dir = running.data_dir();
    struct Case {
        std::string name, content;
    } cases[] = {{"a.json", "{\"token\": \"x\""}, {"b.json", "[1,2]"}, {"c.json", ""}};
    for (const auto& c : cases) {
        test::write_file(dir / c.name, c.content);
        auto s = fw::open_store(*running.app, c.name);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->length(), 0u) << c.name;
        EXPECT_EQ(test::read_file(dir / (c.name + ".corrupt")), c.content) << c.name;
    }
    // A damaged token store gives no token and the next save writes a sound file.
    test::write_file(dir / "korvo-auth.json", "not json");
    EXPECT_EQ(running.main_window()->call("get_token", json::object()).value, nullptr);
    EXPECT_EQ(running.main_window()->call("save_token", {{"token", "t"}}).value, true);
    EXPECT_EQ(file_json(dir / "korvo-auth.json"), (json{{"token", "t"}}));
    EXPECT_EQ(test::read_file(dir / "korvo-auth.json.corrupt"), "not json");
}

// The six sync commands through the real bridge of a headless application.
#include <gtest/gtest.h>

#include <regex>

#include "commands/sync.hpp"
#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "support/watch_support.hpp"
#include "sync/engine.hpp"

using namespace korvo;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh headless application, its main window, the engine state the sync commands
// share, and a temporary folder to sync. Members start in the order declared, so `running` must
// stay first: `main` and `shared` are taken from it.
class SyncCommands : public ::testing::Test {
protected:
    test::RunningApp running;
    std::shared_ptr<fw::headless::HeadlessWindow> main = running.main_window();
    std::shared_ptr<sync::SharedEngine> shared = running.app->state<sync::SharedEngine>();
    test::TempDir folder;

    // `call` hands back the raw answer, error or not. `ok` also records a failure when the command
    // answers an error, and returns the value either way.
    fw::headless::PageAnswer call(const std::string& cmd, const json& args = json::object()) {
        return main->call(cmd, args);
    }
    json ok(const std::string& cmd, const json& args = json::object()) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
        return a.value;
    }
    // Flushes the pending folder-list save first, so the file holds the latest list without
    // waiting out the delay. Answers null when the stored object has no "folders" key.
    json stored_folders() {
        commands::flush_sync_folders(*running.app);
        auto j = json::parse(test::read_file(running.data_dir() / config::sync_store_file));
        return j.contains("folders") ? j["folders"] : json();
    }
};

// Each bad argument is refused with the bridge's message naming the key and the command: a missing
// key, a key spelt otherwise, a null or a non-string value.
TEST_F(SyncCommands, ArgumentErrorsChangeNothing) {
    struct Case {
        std::string cmd;
        json args;
        std::string error;
    } cases[] = {
        {"add_sync_folder", json::object(), "invalid args `localPath` for command `add_sync_folder`: command add_sync_folder missing required key localPath"},
        {"add_sync_folder", {{"local_path", "/x"}}, "invalid args `localPath` for command `add_sync_folder`: command add_sync_folder missing required key localPath"},
        {"add_sync_folder", {{"localPath", nullptr}}, "invalid args `localPath` for command `add_sync_folder`: invalid type: null, expected a string"},
        {"add_sync_folder", {{"localPath", 7}}, "invalid args `localPath` for command `add_sync_folder`: invalid type: integer `7`, expected a string"},
        {"add_sync_folder", {{"localPath", "/x"}, {"remoteFolderId", 3}}, "invalid args `remoteFolderId` for command `add_sync_folder`: invalid type: integer `3`, expected a string"},
        {"remove_sync_folder", json::object(), "invalid args `folderId` for command `remove_sync_folder`: command remove_sync_folder missing required key folderId"},
        {"start_sync", json::object(), "invalid args `token` for command `start_sync`: command start_sync missing required key token"},
        {"start_sync", {{"token", nullptr}}, "invalid args `token` for command `start_sync`: invalid type: null, expected a string"},
        {"start_sync", {{"token", 12}}, "invalid args `token` for command `start_sync`: invalid type: integer `12`, expected a string"},
    };
    // None of the refused calls may leave a trace.
    for (const auto& c : cases) {
        auto a = call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(a.value, c.error) << c.cmd << " " << c.args.dump();
    }
    // No folder was listed, sync never started, and the sync store file was never created.
    EXPECT_EQ(ok("get_sync_folders"), json::array());
    EXPECT_EQ(ok("get_sync_status")["running"], false);
    EXPECT_FALSE(fs::exists(running.data_dir() / config::sync_store_file));
}

// A missing remoteFolderId, an empty one, and a null one alongside an unknown key are all taken,
// each getting a fresh entry.
TEST_F(SyncCommands, FoldersAreAnsweredListedAndSavedInTheirForms) {
    auto a = call("add_sync_folder", {{"localPath", folder.path().string()}});
    ASSERT_TRUE(a.ok);
    auto b = ok("add_sync_folder", {{"localPath", ""}, {"remoteFolderId", ""}});
    auto c = ok("add_sync_folder", {{"localPath", folder.path().string()}, {"remoteFolderId", nullptr}, {"extra", 1}});
    // A lowercase version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const auto& f : {a.value, b, c}) {
        ASSERT_TRUE(std::regex_match(f["id"].get<std::string>(), uuid)) << f.dump();
        EXPECT_EQ(f["enabled"], true);
        EXPECT_TRUE(f["last_sync"].is_null());
    }
    // A missing remoteFolderId becomes null, while an empty string is kept as given.
    EXPECT_TRUE(a.value["remote_folder_id"].is_null());
    EXPECT_EQ(b["remote_folder_id"], "");
    // The extra key of `c` is ignored, and the same local path added twice is not merged into one
    // entry.
    EXPECT_NE(a.value["id"], c["id"]);  // the same path twice: two entries

    auto list = ok("get_sync_folders");
    ASSERT_EQ(list.size(), 3u);
    // The list keeps the order of the adds.
    EXPECT_EQ(list[0], a.value);
    EXPECT_EQ(list[2], c);
    auto stored = stored_folders();
    ASSERT_EQ(stored.size(), 3u);
    // Comparing dumps checks key order too: a stored entry's keys are written in alphabetical
    // order.
    EXPECT_EQ(stored[1].dump(), json({{"enabled", true}, {"id", b["id"]}, {"last_sync", nullptr}, {"local_path", ""},
                                      {"remote_folder_id", ""}}).dump());

    // Ids are compared exactly; unknown ones still answer true and rewrite the list.
    std::string upper = b["id"];
    // An upper-cased id does not match the stored lowercase one, so removing it leaves all three
    // entries.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(ok("remove_sync_folder", {{"folderId", upper}}), true);
    EXPECT_EQ(ok("remove_sync_folder", {{"folderId", "nada"}}), true);
    EXPECT_EQ(ok("get_sync_folders").size(), 3u);
    EXPECT_EQ(ok("remove_sync_folder", {{"folderId", b["id"]}}), true);
    // A second remove of the same id still answers true.
    EXPECT_EQ(ok("remove_sync_folder", {{"folderId", b["id"]}}), true);
    list = ok("get_sync_folders");
    EXPECT_EQ(list, json::array({a.value, c}));
    EXPECT_EQ(stored_folders().size(), 2u);
}

// The stored folders of an earlier run are not loaded into the list. The first add writes a list
// holding only the new folder, while the file's other keys such as "sync_folder" stay as they
// were.
TEST_F(SyncCommands, FoldersOfAnEarlierRunAreNotLoadedAndTheFirstAddReplacesThem) {
    test::write_file(running.data_dir() / config::sync_store_file,
                     R"({"sync_folder":"/home/ana","folders":[{"enabled":true,"id":"old","last_sync":null,"local_path":"/old","remote_folder_id":null}]})");
    EXPECT_EQ(ok("get_sync_folders"), json::array());
    auto f = ok("add_sync_folder", {{"localPath", "/new"}});
    commands::flush_sync_folders(*running.app);
    auto j = json::parse(test::read_file(running.data_dir() / config::sync_store_file));
    EXPECT_EQ(j["sync_folder"], "/home/ana");
    ASSERT_EQ(j["folders"].size(), 1u);
    EXPECT_EQ(j["folders"][0]["id"], f["id"]);
}

// The folder list is written a moment after the changes that made it due,
// once for them all, and at once when sync stops and when the program exits.
TEST(SyncFolderList, IsWrittenAMomentAfterItsChangesAndAtStopAndExit) {
    // The clock is moved by hand to make the delayed save due. The fixture cannot be used here,
    // because the runtime must be built with this clock.
    auto clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::Real);
    test::RunningApp running({"http://127.0.0.1:29600", false, nullptr, std::make_shared<fw::Runtime>(clock)});
    auto main = running.main_window();
    const fs::path file = running.data_dir() / config::sync_store_file;
    // The file is written aside and renamed over the old one; under wine a
    // read at that moment can find it not yet open to readers, which counts
    // as nothing stored (the waits read again, the other checks then fail).
    auto stored = [&]() -> std::size_t {
        if (!fs::exists(file)) return 0;
        auto j = json::parse(test::read_file(file), nullptr, false);
        return !j.is_discarded() && j.contains("folders") ? j["folders"].size() : 0;
    };
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(main->call("add_sync_folder", {{"localPath", "/x" + std::to_string(i)}}).ok);
    };
    add(3);
    // Three adds within the delay: nothing is written yet.
    EXPECT_EQ(stored(), 0u);
    clock->advance(commands::folder_list_save_delay);
    // After one delay has passed, a single write holds all three.
    EXPECT_TRUE(test::eventually([&] { return stored() == 3; })) << stored();
    add(1);
    // The fourth add waits for its delay, but stop_sync writes it at once, without the clock
    // moving.
    EXPECT_EQ(stored(), 3u);
    ASSERT_TRUE(main->call("stop_sync", json::object()).ok);
    EXPECT_EQ(stored(), 4u);
    add(1);
    // Exiting writes the fifth add, which was still pending.
    running.app->exit(0);
    EXPECT_EQ(stored(), 5u);
}

// A directory at the store file's path makes every save fail, yet add, list and remove still
// answer from memory.
TEST_F(SyncCommands, AStoreThatCannotBeWrittenStillAnswers) {
    fs::create_directories(running.data_dir() / config::sync_store_file);  // a folder where the file should go
    auto f = ok("add_sync_folder", {{"localPath", "/x"}});
    EXPECT_EQ(ok("get_sync_folders"), json::array({f}));
    EXPECT_EQ(ok("remove_sync_folder", {{"folderId", f["id"]}}), true);
}

TEST_F(SyncCommands, StatusFollowsStartAndStop) {
    // The status of an engine that never ran.
    const json fresh = {{"running", false}, {"folders", json::array()}, {"pending_files", 0}, {"last_sync", nullptr},
                        {"error", nullptr}};
    EXPECT_EQ(ok("get_sync_status"), fresh);
    // Stopping when not running answers true, and unknown arguments to get_sync_status are
    // ignored.
    EXPECT_EQ(ok("stop_sync"), true);
    EXPECT_EQ(ok("get_sync_status", {{"any", 1}}), fresh);
    ok("add_sync_folder", {{"localPath", folder.path().string()}});
    // An empty token is accepted, and a second start while running also answers true.
    EXPECT_EQ(ok("start_sync", {{"token", ""}}), true);
    EXPECT_EQ(ok("start_sync", {{"token", "second"}}), true);
    auto st = ok("get_sync_status");
    EXPECT_EQ(st["running"], true);
    // Status keeps its folders array empty even with a folder added.
    EXPECT_EQ(st["folders"], json::array());  // the folders are answered by get_sync_folders
    EXPECT_TRUE(st["error"].is_null());
    EXPECT_EQ(ok("stop_sync", json::object()), true);
    EXPECT_EQ(ok("get_sync_status")["running"], false);
}

// A PoisonGuard left by an exception marks the engine lock poisoned. Afterwards each of the six
// commands answers the same error, reads included.
TEST_F(SyncCommands, APoisonedEngineLockAnswersEveryCommandAndChangesNothing) {
    ok("add_sync_folder", {{"localPath", "/x"}});
    try {
        sync::PoisonGuard g(shared->lock);
        throw std::runtime_error("a task failed while holding the engine");
    } catch (const std::runtime_error&) {
    }
    // Each pair is copied out of the temporary vector, which lives for the whole loop.
    for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
             {"add_sync_folder", {{"localPath", "/y"}}},
             {"remove_sync_folder", {{"folderId", "x"}}},
             {"get_sync_folders", json::object()},
             {"start_sync", {{"token", "t"}}},
             {"stop_sync", json::object()},
             {"get_sync_status", json::object()},
         }) {
        auto a = call(cmd, args);
        EXPECT_FALSE(a.ok) << cmd;
        EXPECT_EQ(a.value, "poisoned lock: another task failed inside") << cmd;
    }
    // Read straight from the engine's cells: still the one folder added before the poisoning, and
    // still not running.
    EXPECT_EQ(shared->engine.folder_list->value.size(), 1u);
    EXPECT_FALSE(shared->engine.status->value.running);
}

// Poisoning only a cell's lock fails the command that reads that cell. add_sync_folder still
// answers ok with the folder-list lock poisoned.
TEST_F(SyncCommands, APoisonedCellLockAnswersTheReadingCommands) {
    try {
        sync::PoisonGuard g(shared->engine.status->lock);
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(call("get_sync_status").value, "poisoned lock: another task failed inside");
    try {
        sync::PoisonGuard g(shared->engine.folder_list->lock);
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(call("get_sync_folders").value, "poisoned lock: another task failed inside");
    EXPECT_TRUE(call("add_sync_folder", {{"localPath", "/x"}}).ok);  // the add still answers its page
}

}  // namespace

// Watched folders end to end on the headless backend: the pages' commands
// through the bridge, real inotify on a real folder, the devservice and a
// real S3-compatible store receiving the bytes under "PC/{watched folder}".
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "devservice/devservice.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "support/s3rver.hpp"
#include "support/watch_support.hpp"
#include "sync/engine.hpp"

using namespace korvo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(WatchedFolder, CreatedChangedAndDeletedFilesReachTheStoreAndThePages) {
    test::DevServiceWithStore service;
    auto& s3 = service.s3;
    auto& dev = service.dev;
    test::RunningApp running({dev.base_url()});
    auto main = running.main_window();
    running.listen_in_main({"sync-changes", "sync-deleted", "sync-complete", "sync-file-uploaded", "korvo-refresh"});
    test::TempDir folder;
    // The watched folder's tree under "PC", below the folder's own name.
    const std::string top = "PC/" + folder.path().filename().string();

    auto events_named = [&](const std::string& name) {
        std::vector<json> out;
        for (auto& e : main->events())
            if (e.event == name) out.push_back(e.payload);
        return out;
    };
    auto stored = [&](const std::string& key) -> std::string {
        auto o = s3.get(key);
        return o ? o->bytes : std::string("<missing>");
    };

    ASSERT_TRUE(main->call("add_sync_folder", {{"localPath", folder.path().string()}}).ok);
    ASSERT_TRUE(main->call("start_sync", {{"token", "devtoken"}}).ok);

    std::string binary;
    for (int i = 0; i < 50000; ++i) binary += static_cast<char>((i * 131) & 0xFF);
    test::write_file(folder.path() / "a.txt", "alpha");
    test::write_file(folder.path() / "Fotos" / "p.jpg", binary);
    test::write_file(folder.path() / ".oculto", "no");
    test::write_file(folder.path() / "borrador.tmp", "no");
    ASSERT_TRUE(test::eventually(
        [&] { return stored(top + "/a.txt") == "alpha" && stored(top + "/Fotos/p.jpg") == binary; }, 60s))
        << stored(top + "/a.txt");
    ASSERT_TRUE(test::eventually([&] { return !events_named("sync-complete").empty(); }));
    auto changes = events_named("sync-changes");
    ASSERT_FALSE(changes.empty());
    std::set<std::string> listed;
    for (auto& batch : changes)
        for (auto& c : batch) listed.insert(c["path"].get<std::string>() + " " + c["kind"].get<std::string>());
    EXPECT_TRUE(listed.count((folder.path() / "a.txt").string() + " created")) << changes.front().dump();
    EXPECT_TRUE(listed.count((folder.path() / "Fotos").string() + " created"));
    for (auto& l : listed) EXPECT_EQ(l.find("oculto"), std::string::npos) << l;
    auto uploaded = events_named("sync-file-uploaded");
    EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), json("p.jpg")), uploaded.end());

    // Rewritten at the same length: it goes up again.
    test::write_file(folder.path() / "a.txt", "ALPHA");
    ASSERT_TRUE(test::eventually([&] { return stored(top + "/a.txt") == "ALPHA"; }, 60s));

    fs::remove(folder.path() / "a.txt");
    ASSERT_TRUE(test::eventually([&] {
        auto d = events_named("sync-deleted");
        return std::find(d.begin(), d.end(), json((folder.path() / "a.txt").string())) != d.end();
    }));
    ASSERT_TRUE(test::eventually([&] {
        auto st = main->call("get_sync_status", json::object()).value;
        return st["pending_files"] == 0 && st["last_sync"].is_string() && st["running"] == true;
    }));
    EXPECT_EQ(main->call("stop_sync", json::object()).value, true);
    EXPECT_EQ(main->call("get_sync_status", json::object()).value["running"], false);
    EXPECT_EQ(s3.keys().size(), 2u);  // "a.txt" stays in the store; the deletion is only announced
}

#ifndef _WIN32
// (wine reports no changes in sub-folders that existed before the watch,
// nor the removal of a watched folder itself.)

// Two watched folders of one name, each with a file of one name and a
// sub-folder: every file arrives under its own path, byte for byte.
TEST(WatchedFolder, TwoFoldersOfOneNameKeepTheirTreesApartInTheStore) {
    test::DevServiceWithStore service;
    test::RunningApp running({service.dev.base_url()});
    auto main = running.main_window();
    test::TempDir one, two;
    const fs::path a = one.path() / "Docs", b = two.path() / "Docs";
    fs::create_directories(a / "sub");
    fs::create_directories(b / "sub");
    ASSERT_TRUE(main->call("add_sync_folder", {{"localPath", a.string()}}).ok);
    ASSERT_TRUE(main->call("add_sync_folder", {{"localPath", b.string()}}).ok);
    ASSERT_TRUE(main->call("start_sync", {{"token", "devtoken"}}).ok);
    test::write_file(a / "igual.txt", "de la primera");
    test::write_file(b / "igual.txt", "de la segunda, más larga");
    test::write_file(a / "sub" / "en-sub.txt", "sub de la primera");
    test::write_file(b / "sub" / "en-sub.txt", "sub de la segunda");
    const std::map<std::pair<std::string, std::string>, std::string> want{
        {{"PC/Docs", "igual.txt"}, "de la primera"},
        {{"PC/Docs (2)", "igual.txt"}, "de la segunda, más larga"},
        {{"PC/Docs/sub", "en-sub.txt"}, "sub de la primera"},
        {{"PC/Docs (2)/sub", "en-sub.txt"}, "sub de la segunda"},
    };
    auto all_there = [&] {
        for (auto& [where, bytes] : want) {
            auto o = service.s3.get(devservice::object_address(where.first, where.second));
            if (!o || o->bytes != bytes) return false;
        }
        return true;
    };
    ASSERT_TRUE(test::eventually(all_there, 60s)) << ::testing::PrintToString(service.s3.keys());
    EXPECT_EQ(service.s3.keys().size(), want.size()) << ::testing::PrintToString(service.s3.keys());
}

// A watched folder that does not exist when watching starts is named in the
// status, and watched once it has been made: what it holds goes up, and
// later changes by themselves.
TEST(WatchedFolder, AFolderMadeAfterWatchingStartedIsWatchedOnceItExists) {
    test::DevServiceWithStore service;
    auto clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::Real);
    test::RunningApp running({service.dev.base_url(), false, nullptr, std::make_shared<fw::Runtime>(clock)});
    auto main = running.main_window();
    test::TempDir parent;
    const fs::path root = parent.path() / "Tardia";
    ASSERT_TRUE(main->call("add_sync_folder", {{"localPath", root.string()}}).ok);
    ASSERT_TRUE(main->call("start_sync", {{"token", "devtoken"}}).ok);
    auto error = [&] { return main->call("get_sync_status", json::object()).value["error"]; };
    ASSERT_TRUE(test::eventually([&] { return error().is_string(); }));
    EXPECT_NE(error().get<std::string>().find(root.string()), std::string::npos) << error();

    test::write_file(root / "nota.txt", "nota");
    clock->advance(std::chrono::seconds(30));
    ASSERT_TRUE(test::eventually([&] { return service.s3.get("PC/Tardia/nota.txt").has_value(); }, 60s));
    ASSERT_TRUE(test::eventually([&] { return error().is_null(); }));
    test::write_file(root / "otra.txt", "otra");
    ASSERT_TRUE(test::eventually([&] { return service.s3.get("PC/Tardia/otra.txt").has_value(); }, 60s));
    EXPECT_EQ(service.s3.get("PC/Tardia/nota.txt")->bytes, "nota");
}

// A name that is not UTF-8 goes up from the file system's own path, its bytes
// as they are on disk; the text forms carry U+FFFD, the service's name the
// byte too.
TEST(WatchedFolder, ANameThatIsNotUtf8GoesUpByteForByte) {
    test::DevServiceWithStore service;
    test::RunningApp running({service.dev.base_url()});
    auto main = running.main_window();
    test::TempDir folder;
    ASSERT_TRUE(main->call("add_sync_folder", {{"localPath", folder.path().string()}}).ok);
    ASSERT_TRUE(main->call("start_sync", {{"token", "devtoken"}}).ok);
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 7) & 0xFF);
    test::write_file(folder.path() / "caf\xE9.bin", bytes);
    ASSERT_TRUE(test::eventually([&] {
        for (auto& k : service.s3.keys())
            if (k.find("caf") != std::string::npos) return true;
        return false;
    }, 60s));
    for (auto& k : service.s3.keys())
        if (k.find("caf") != std::string::npos) {
            EXPECT_NE(k.find("caf\xEF\xBF\xBD" "E9.bin"), std::string::npos) << k;
            EXPECT_EQ(service.s3.get(k)->bytes, bytes) << k;
        }
}

// A watched root moved away is named in the status and rescanned every 30 s:
// its files are told as deleted, and once a folder stands there again it is
// watched and what it holds goes up.
TEST(WatchedFolder, ARenamedRootIsNamedAndRescannedUntilItCanBeWatchedAgain) {
    test::DevServiceWithStore service;
    auto clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::Real);
    test::RunningApp running({service.dev.base_url(), false, nullptr, std::make_shared<fw::Runtime>(clock)});
    auto main = running.main_window();
    running.listen_in_main({"sync-deleted"});
    test::TempDir parent;
    const fs::path root = parent.path() / "watched";
    auto kept = test::write_file(root / "kept.txt", "k");
    ASSERT_TRUE(main->call("add_sync_folder", {{"localPath", root.string()}}).ok);
    ASSERT_TRUE(main->call("start_sync", {{"token", "devtoken"}}).ok);
    auto error = [&] { return main->call("get_sync_status", json::object()).value["error"]; };
    // Its first record is made beside the loop: the folder moves once the
    // loop holds it.
    auto shared = running.app->state<sync::SharedEngine>();
    ASSERT_TRUE(test::eventually([&] {
        sync::PoisonGuard g(shared->engine.watcher->lock);
        const auto& w = shared->engine.watcher->value;
        return w && w->rescan->folders_recording == 0 && w->rescan->recorded_files == 1;
    }));

    fs::rename(root, parent.path() / "moved");
    ASSERT_TRUE(test::eventually([&] { return error().is_string(); }));
    EXPECT_NE(error().get<std::string>().find(root.string()), std::string::npos) << error();
    // Nothing is reported under the old name from the moved folder.
    test::write_file(parent.path() / "moved" / "late.txt", "l");

    test::write_file(root / "back.txt", "b");
    clock->advance(std::chrono::seconds(30));
    ASSERT_TRUE(test::eventually([&] { return service.s3.get("PC/watched/back.txt").has_value(); }, 60s));
    ASSERT_TRUE(test::eventually([&] { return error().is_null(); }));
    bool told = false;
    for (auto& e : main->events())
        if (e.event == "sync-deleted" && e.payload == json(kept.string())) told = true;
    EXPECT_TRUE(told) << [&] {
        std::string all;
        for (auto& e : main->events()) all += e.event + " " + e.payload.dump() + "\n";
        return all;
    }();
    EXPECT_FALSE(service.s3.get("PC/watched/late.txt").has_value());
    // Watched again: a change now goes up by itself.
    test::write_file(root / "after.txt", "a");
    ASSERT_TRUE(test::eventually([&] { return service.s3.get("PC/watched/after.txt").has_value(); }, 60s));
}
#endif

}  // namespace

// The sync engine over its states, with real watches on real folders and the
// loops on a test's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/uuid.hpp"
#include "support/app_fixture.hpp"
#include "support/child_run.hpp"
#include "support/sync_support.hpp"
#include "support/files.hpp"
#include "support/watch_support.hpp"
#include "sync/engine.hpp"

using namespace korvo;
using namespace korvo::sync;
namespace fs = std::filesystem;

namespace {

// What the loops made and uploaded; shared with them, since they outlive a test.
struct Seen {
    std::mutex m;
    std::vector<std::shared_ptr<test::ManualQuiet>> timers;
    std::vector<std::pair<std::string, fs::path>> uploads;  // token, file
};

struct Engine {
    // The app's clock is the test's when one is given.
    explicit Engine(std::shared_ptr<test::ManualClock> clock = nullptr)
        : running(test::RunningApp::Options{"http://127.0.0.1:29600", false, nullptr,
                                            clock ? std::make_shared<fw::Runtime>(clock) : nullptr}) {
        init();
    }
    test::RunningApp running;
    SyncEngine engine;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::mutex& m = seen->m;
    std::vector<std::shared_ptr<test::ManualQuiet>>& timers = seen->timers;
    std::vector<std::pair<std::string, fs::path>>& uploads = seen->uploads;

    void init() {
        engine.loop_options.make_timer = [seen = seen] {
            auto q = std::make_shared<test::ManualQuiet>();
            std::lock_guard lk(seen->m);
            seen->timers.push_back(q);
            return q;
        };
        engine.loop_options.upload_file = [seen = seen](const std::string& token, const fs::path& p) {
            std::lock_guard lk(seen->m);
            seen->uploads.push_back({token, p});
            return UploadResult{UploadResult::Outcome::Uploaded, {}};
        };
    }
    static SyncFolder folder(const fs::path& p) { return {platform::uuid_v4(), p.string(), std::nullopt, true, std::nullopt}; }
    void start(const std::string& token) { EXPECT_EQ(engine.start(token, "http://127.0.0.1:1", running.app), std::nullopt); }
    // The timer of the i-th loop; a loop makes it when it begins.
    std::shared_ptr<test::ManualQuiet> timer(std::size_t i) {
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard lk(m);
            return timers.size() > i;
        }));
        std::lock_guard lk(m);
        return timers.at(i);
    }
    std::vector<std::pair<std::string, fs::path>> uploaded() {
        std::lock_guard lk(m);
        return uploads;
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (auto& f : engine.folder_list->value) out.push_back(f.id);
        return out;
    }
    bool running_now() { return engine.status->value.running; }
    std::size_t watches() { return engine.watcher->value ? engine.watcher->value->files->watch_count() : 0; }
};

TEST(SyncEngine, StatesAndTheFolderList) {
    Engine e;
    test::TempDir a, b;
    EXPECT_EQ(write_sync_status_json(e.engine.status->value),
              R"({"running":false,"folders":[],"pending_files":0,"last_sync":null,"error":null})");
    e.engine.stop();  // never started
    EXPECT_FALSE(e.running_now());

    auto fa = Engine::folder(a.path()), fb = Engine::folder(b.path());
    e.engine.add_folder(fa);
    e.engine.add_folder(fb);
    EXPECT_FALSE(e.engine.watcher->value);  // idle: listed only
    auto again = fa;
    again.local_path = "elsewhere";
    e.engine.add_folder(again);  // the same id replaces, at the end
    EXPECT_EQ(e.ids(), (std::vector<std::string>{fb.id, fa.id}));
    EXPECT_EQ(e.engine.folder_list->value.back().local_path, "elsewhere");

    e.start("t");
    EXPECT_TRUE(e.running_now());
    EXPECT_TRUE(e.engine.change_sender->value);
    EXPECT_EQ(e.watches(), 1u);  // "elsewhere" does not exist
    e.engine.remove_folder("no such id");
    e.engine.remove_folder(fb.id);
    EXPECT_EQ(e.ids(), std::vector<std::string>{fa.id});
    EXPECT_EQ(e.watches(), 0u);

    e.engine.stop();
    e.engine.stop();
    EXPECT_FALSE(e.running_now());
    EXPECT_FALSE(e.engine.watcher->value);
    EXPECT_FALSE(e.engine.change_sender->value);
    EXPECT_EQ(e.engine.status->value.pending_files, 0u);
}

TEST(SyncEngine, FoldersAddedWhileStartedAreWatchedAtOnceAndRemovedOnesNoMore) {
    Engine e;
    test::TempDir a, b;
    e.start("tok");
    ASSERT_TRUE(e.timer(0)->fire());
    auto fa = Engine::folder(a.path());
    e.engine.add_folder(fa);
    e.engine.add_folder(Engine::folder(b.path()));
    e.engine.add_folder(Engine::folder(a.path() / "missing"));
    EXPECT_EQ(e.watches(), 2u);

    auto x = test::write_file(a.path() / "x.txt", "x");
    ASSERT_TRUE(e.timer(0)->wait_received(1));
    e.engine.remove_folder(fa.id);
    test::write_file(a.path() / "after-removal.txt", "y");
    auto sentinel = test::write_file(b.path() / "sentinel.txt", "s");
    ASSERT_TRUE(e.timer(0)->wait_path(sentinel.string()));  // reports come in order
    // Files written in one go may be reported as created and modified; a
    // late report starts the quiet time again, so the time is let pass
    // until both files went up.
    auto uploaded = [&] {
        auto got = e.uploaded();
        got.erase(std::unique(got.begin(), got.end()), got.end());
        return got;
    };
    ASSERT_TRUE(test::eventually([&] { return e.timer(0)->fire() && uploaded().size() >= 2; }));
    for (auto& p : e.timer(0)->paths()) EXPECT_EQ(p.find("after-removal"), std::string::npos);
    std::vector<std::pair<std::string, fs::path>> want{{"tok", x}, {"tok", sentinel}};
    EXPECT_EQ(uploaded(), want);
}

TEST(SyncEngine, ASecondStartTakesTheChangesWithItsTokenAndAStopLetsQueuedChangesThrough) {
    Engine e;
    test::TempDir a;
    e.engine.add_folder(Engine::folder(a.path()));
    e.start("first");
    e.start("second");
    EXPECT_EQ(e.watches(), 1u);
    // The two loops make their timers on threads of their own, in either
    // order: the second start's loop is the one that takes the change. Each
    // takes stock of the folder on a task of its own as it begins, so the
    // file comes once both stocks are taken (else the first loop could find
    // it there and upload it): only the two loops run then.
    auto t0 = e.timer(0), t1 = e.timer(1);
    ASSERT_TRUE(t0->wait_parked());
    ASSERT_TRUE(t1->wait_parked());
    ASSERT_TRUE(test::eventually([&] { return e.running.app->runtime().running() == 2; }));
    auto f = test::write_file(a.path() / "f.txt", "f");
    ASSERT_TRUE(test::eventually([&] { return t0->received() + t1->received() >= 1; }));
    auto second = t1->received() >= 1 ? t1 : t0, first = second == t1 ? t0 : t1;
    e.engine.stop();
    EXPECT_FALSE(e.running_now());
    // Both channels are closed now: each loop handles what it had, then ends.
    ASSERT_TRUE(second->fire_nowait());  // queued before the stop: still handled
    ASSERT_TRUE(first->fire_nowait());
    EXPECT_EQ(first->received(), 0u);
    ASSERT_TRUE(test::eventually([&] { return !e.uploaded().empty(); }));
    ASSERT_TRUE(test::eventually([&] {
        PoisonGuard g(e.engine.status->lock);
        return e.engine.status->value.last_sync.has_value();
    }));
    for (auto& [token, p] : e.uploaded()) {
        EXPECT_EQ(token, "second");
        EXPECT_EQ(p, f);
    }
    EXPECT_FALSE(e.running_now());
    EXPECT_TRUE(e.engine.status->value.last_sync);
}

TEST(SyncEngine, AWatcherThatCannotBeMadeLeavesTheEngineStartedAndNothingWatched) {
    Engine e;
    test::TempDir a;
    e.engine.add_folder(Engine::folder(a.path()));
    e.engine.make_watcher = [](platform::WatchHandler) -> std::unique_ptr<platform::FileWatcher> {
        throw std::runtime_error("inotify_init1: Too many open files");
    };
    e.start("t");
    EXPECT_TRUE(e.running_now());
    EXPECT_FALSE(e.engine.watcher->value);
    e.engine.stop();
    EXPECT_FALSE(e.running_now());
}

// A runtime that cannot start another thread.
class NoThreads : public fw::Runtime {
public:
    void spawn(std::function<void()>) override {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
};

TEST(SyncEngine, AStartWhoseLoopCannotBeStartedLeavesTheEngineAsItWas) {
    test::RunningApp running({"http://127.0.0.1:1", false, nullptr, std::make_shared<NoThreads>()});
    SyncEngine engine;
    test::TempDir a;
    engine.add_folder({platform::uuid_v4(), a.path().string(), std::nullopt, true, std::nullopt});
    auto error = engine.start("t", "http://127.0.0.1:1", running.app);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    EXPECT_FALSE(engine.status->value.running);
    EXPECT_FALSE(engine.watcher->value);
    EXPECT_FALSE(engine.change_sender->value);
    EXPECT_FALSE(engine.status->lock.poisoned());
    engine.stop();
    EXPECT_FALSE(engine.status->value.running);
}

}  // namespace

namespace {

// Ten thousand files written at once give more reports than the system's
// queue and the channel hold; what they drop is found by the rescan.
TEST(SyncEngine, TenThousandFilesInOneBurstAllGoUp) {
    Engine e;
    test::TempDir a;
    e.engine.add_folder(Engine::folder(a.path()));
    e.start("t");
    auto q = e.timer(0);
    std::set<fs::path> made;
    for (int i = 0; i < 10000; ++i) made.insert(test::write_file(a.path() / ("f" + std::to_string(i) + ".txt"), "contenido"));
    auto sentinel = test::write_file(a.path() / "zz-last.txt", "s");
    made.insert(sentinel);
    auto all_up = [&] {
        std::set<fs::path> up;
        for (auto& [t, p] : e.uploaded()) up.insert(p);
        return std::includes(up.begin(), up.end(), made.begin(), made.end());
    };
    // Either the last report arrives or a rescan was marked; both end in one batch.
    ASSERT_TRUE(test::eventually([&] {
        auto paths = q->paths();
        return std::find(paths.begin(), paths.end(), sentinel.string()) != paths.end() ||
               e.engine.watcher->value->rescan->marked();
    }, std::chrono::seconds(60)));
    ASSERT_TRUE(test::eventually([&] { return q->fire() && all_up(); }, std::chrono::seconds(120)));
}

}  // namespace

#ifdef __linux__
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

bool write_proc(const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// In a user namespace of its own (so the machine's limit stays as it is),
// the inotify watch limit is lowered to 100 and a folder of 150 sub-folders
// is watched: the sub-folders past the limit are named in the status and in
// a line, and a file made in one of them goes up by the 30 s rescan.
const bool watch_limit_child = test::register_child("watch-limit", [](const std::string&) {
    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    const char* step = nullptr;
    if (::unshare(CLONE_NEWUSER) != 0)
        step = "unshare";
    else if (!write_proc("/proc/self/setgroups", "deny"))
        step = "setgroups";
    else if (!write_proc("/proc/self/uid_map", "0 " + uid + " 1"))
        step = "uid_map";
    else if (!write_proc("/proc/self/gid_map", "0 " + gid + " 1"))
        step = "gid_map";
    else if (!write_proc("/proc/sys/user/max_inotify_watches", "100"))
        step = "max_inotify_watches";
    if (step) {
        std::printf("no user namespace of our own here (%s: %s)\n", step, std::strerror(errno));
        std::exit(98);
    }
    auto clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::Real);
    test::RunningApp running({"http://127.0.0.1:1", false, nullptr, std::make_shared<fw::Runtime>(clock)});
    test::SyncLines lines;
    test::TempDir folder;
    for (int i = 0; i < 150; ++i) test::write_file(folder.path() / ("d" + std::to_string(i)) / "a.txt", "a");
    auto seen = std::make_shared<Seen>();
    SyncEngine engine;
    engine.loop_options.upload_file = [seen](const std::string& token, const fs::path& p) {
        std::lock_guard lk(seen->m);
        seen->uploads.push_back({token, p});
        return UploadResult{UploadResult::Outcome::Uploaded, {}};
    };
    engine.add_folder({platform::uuid_v4(), folder.path().string(), std::nullopt, true, std::nullopt});
    auto fail = [](const std::string& why) {
        std::printf("FAILED: %s\n", why.c_str());
        std::exit(1);
    };
    if (engine.start("t", "http://127.0.0.1:1", running.app)) fail("start");
    auto error = [&] {
        PoisonGuard g(engine.status->lock);
        return engine.status->value.error;
    };
    if (!test::eventually([&] { return error().has_value(); })) fail("no status error");
    if (error()->rfind("not watched: ", 0) != 0) fail(*error());
    auto lost = engine.watcher->value->rescan->lost();
    if (lost.size() < 50) fail("only " + std::to_string(lost.size()) + " folders named");
    auto logged = lines.take();
    if (std::count_if(logged.begin(), logged.end(), [](auto& l) { return l.rfind("NOT WATCHED: ", 0) == 0; }) !=
        static_cast<long>(lost.size()))
        fail("lines");
    auto late = test::write_file(lost.back() / "late.txt", "l");
    clock->advance(std::chrono::seconds(30));
    if (!test::eventually([&] {
            std::lock_guard lk(seen->m);
            return std::any_of(seen->uploads.begin(), seen->uploads.end(), [&](auto& u) { return u.second == late; });
        }))
        fail("the file in an unwatched folder did not go up");
    if (!error()) fail("the error went away while folders are still not watched");
    engine.stop();
    std::printf("WATCH LIMIT OK\n");
});

TEST(SyncEngine, FoldersPastTheWatchLimitAreNamedAndRescanned) {
    auto end = test::run_child("watch-limit", "");
    if (end.exit_code == 98) GTEST_SKIP() << end.output;
    EXPECT_EQ(end.exit_code, test::child_body_returned) << end.output;
    EXPECT_NE(end.output.find("WATCH LIMIT OK"), std::string::npos) << end.output;
}

}  // namespace
#endif

namespace {

// A folder that cannot be watched, whether when watching starts or later,
// is named in the status and in one line, tried again every 30 s, and once
// it can be watched what it holds goes up and its changes are watched.
TEST(SyncEngine, FoldersThatCannotBeWatchedAreNamedAndWatchedOnceTheyCanBe) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> before, after_start, fix;
        bool no_watcher_at_first = false;
    };
    auto mkdir = [](const fs::path& p) { fs::create_directories(p); };
    auto none = [](const fs::path&) {};
    // On Windows a removed file whose name another thread has open for a
    // moment (the loop reading its facts) stays until that handle closes.
    auto file_to_folder = [](const fs::path& p) {
        fs::remove(p);
        ASSERT_TRUE(test::eventually([&] {
            std::error_code ec;
            fs::create_directories(p, ec);
            return fs::is_directory(p, ec);
        }));
    };
    const std::vector<Row> rows{
        {"missing when watching starts", none, none, mkdir},
        {"a file when watching starts", [](const fs::path& p) { test::write_file(p, "f"); }, none, file_to_folder},
#ifndef _WIN32  // wine does not report the removal of a watched folder itself
        {"deleted while watched", mkdir, [](const fs::path& p) { fs::remove_all(p); }, mkdir},
        {"replaced by a file while watched", mkdir,
         [](const fs::path& p) {
             fs::remove_all(p);
             test::write_file(p, "x");
         },
         file_to_folder},
#endif
        {"no watcher can be made when watching starts", mkdir, none, none, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::Real);
        Engine e(clock);
        test::SyncLines lines;
        if (r.no_watcher_at_first) {
            auto made = std::make_shared<int>(0);
            e.engine.make_watcher = [made](platform::WatchHandler h) {
                if ((*made)++ < 2) throw std::runtime_error("inotify_init1: Too many open files");
                return platform::make_file_watcher(std::move(h));
            };
        }
        test::TempDir parent;
        const fs::path root = parent.path() / "Tardia";
        r.before(root);
        e.engine.add_folder(Engine::folder(root));
        e.start("t");
        auto q = e.timer(0);
        auto error = [&] {
            PoisonGuard g(e.engine.status->lock);
            return e.engine.status->value.error;
        };
        r.after_start(root);
        ASSERT_TRUE(test::eventually([&] { return q->fire() && error().has_value(); }));
        EXPECT_NE(error()->find(root.string()), std::string::npos) << *error();
        // Tried again in vain: not told again.
        clock->advance(std::chrono::seconds(30));
        ASSERT_TRUE(q->fire());
        EXPECT_TRUE(error().has_value());
        auto told = lines.take();
        EXPECT_EQ(std::count(told.begin(), told.end(), "NOT WATCHED: " + root.string()), 1) << ::testing::PrintToString(told);

        r.fix(root);
        auto inside = test::write_file(root / "dentro.txt", "d");
        clock->advance(std::chrono::seconds(30));
        auto went_up = [&](const fs::path& f) {
            auto up = e.uploaded();
            return std::any_of(up.begin(), up.end(), [&](auto& u) { return u.second == f; });
        };
        ASSERT_TRUE(test::eventually([&] { return q->fire() && went_up(inside); }));
        EXPECT_EQ(error(), std::nullopt);
        // Watched now: a change goes up by itself.
        auto later = test::write_file(root / "despues.txt", "l");
        ASSERT_TRUE(test::eventually([&] { return q->fire() && went_up(later); }));
        e.engine.stop();
    }
}

// The same folder listed twice stays watched when one entry goes.
TEST(SyncEngine, AFolderListedTwiceStaysWatchedWhenOneEntryIsRemoved) {
    Engine e;
    test::TempDir a;
    auto first = Engine::folder(a.path()), second = Engine::folder(a.path());
    e.engine.add_folder(first);
    e.engine.add_folder(second);
    e.start("t");
    auto q = e.timer(0);
    e.engine.remove_folder(first.id);
    EXPECT_EQ(e.watches(), 1u);
    auto f = test::write_file(a.path() / "f.txt", "f");
    ASSERT_TRUE(q->wait_path(f.string()));
    ASSERT_TRUE(q->fire());
    EXPECT_FALSE(e.uploaded().empty());
    EXPECT_EQ(e.engine.status->value.error, std::nullopt);
    // Its files go into the folder of the entry that is left.
    EXPECT_EQ(e.engine.store_folder_of(second.id), "PC/" + a.path().filename().string() + " (2)");
}

// Each entry of a folder listed twice keeps its own service folder, whichever
// of them is removed.
TEST(SyncEngine, AFolderListedTwiceKeepsTheStoreFolderOfTheEntryLeft) {
    for (int removed : {0, 1}) {
        SCOPED_TRACE(removed);
        Engine e;
        test::TempDir a;
        SyncFolder entries[] = {Engine::folder(a.path()), Engine::folder(a.path())};
        for (auto& f : entries) e.engine.add_folder(f);
        e.start("t");
        e.timer(0);
        const std::string left = e.engine.store_folder_of(entries[1 - removed].id);
        e.engine.remove_folder(entries[removed].id);
        auto rescan = e.engine.watcher->value->rescan;
        EXPECT_EQ(rescan->store_folder_of(a.path() / "f.txt"), left);
        e.engine.stop();
    }
}

#ifndef _WIN32  // symbolic links to folders as POSIX has them
// A folder and a link to it, both watched, share one system watch: each
// keeps its own name, and removing either leaves the other watched.
TEST(SyncEngine, AFolderAndALinkToItKeepTheirNamesAndOutliveEachOther) {
    for (bool remove_link : {false, true}) {
        SCOPED_TRACE(remove_link ? "link removed" : "folder removed");
        Engine e;
        test::TempDir parent;
        const fs::path real = parent.path() / "Fotos", link = parent.path() / "Enlace";
        fs::create_directories(real / "sub");
        fs::create_directory_symlink(real, link);
        auto by_folder = Engine::folder(real), by_link = Engine::folder(link);
        e.engine.add_folder(by_folder);
        e.engine.add_folder(by_link);
        e.start("t");
        auto q = e.timer(0);
        auto went_up = [&](const fs::path& f) {
            auto up = e.uploaded();
            return std::count_if(up.begin(), up.end(), [&](auto& u) { return u.second == f; });
        };
        test::write_file(real / "sub" / "a.txt", "a");
        ASSERT_TRUE(q->wait_path((link / "sub" / "a.txt").string()));
        ASSERT_TRUE(q->wait_path((real / "sub" / "a.txt").string()));
        ASSERT_TRUE(q->fire());
        EXPECT_EQ(went_up(real / "sub" / "a.txt"), 1);
        EXPECT_EQ(went_up(link / "sub" / "a.txt"), 1);

        e.engine.remove_folder(remove_link ? by_link.id : by_folder.id);
        const fs::path kept = remove_link ? real : link, gone = remove_link ? link : real;
        test::write_file(real / "sub" / "b.txt", "b");
        ASSERT_TRUE(q->wait_path((kept / "sub" / "b.txt").string()));
        ASSERT_TRUE(q->fire());
        EXPECT_EQ(went_up(kept / "sub" / "b.txt"), 1);
        EXPECT_EQ(went_up(gone / "sub" / "b.txt"), 0);
        EXPECT_EQ(e.engine.status->value.error, std::nullopt);
        e.engine.stop();
    }
}
#endif

}  // namespace

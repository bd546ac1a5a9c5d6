// The watcher's event handler and the watcher loop, on a test's time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <set>

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include "support/app_fixture.hpp"
#include "support/child_run.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/sync_support.hpp"
#include "support/upload_service.hpp"
#include "support/watch_support.hpp"
#include "sync/watch.hpp"

using namespace korvo;
using namespace korvo::sync;
using platform::WatchKind;
using platform::WatchReport;
namespace fs = std::filesystem;

namespace {

std::vector<FileChange> drain(ChangeChannel& ch) {
    std::vector<FileChange> out;
    while (auto c = ch.try_recv()) out.push_back(*c);
    return out;
}

TEST(WatchHandler, NameTestKindsAndWhatIsIgnored) {
    struct Row {
        WatchReport report;
        std::vector<std::pair<std::string, std::string>> queued;  // path, kind
    } rows[] = {
        {{WatchKind::Create, {"/w/a.txt"}}, {{"/w/a.txt", "created"}}},
        {{WatchKind::Modify, {"/w/a.txt", "/w/.hidden", "/w/b.tmp", "/w/c.TMP", "/w/.git/config"}},
         {{"/w/a.txt", "modified"}, {"/w/c.TMP", "modified"}, {"/w/.git/config", "modified"}}},
        {{WatchKind::Remove, {"/w/Fotos"}}, {{"/w/Fotos", "deleted"}}},
        {{WatchKind::Create, {"/", "/w/..", "/w/x.tmp"}}, {}},
        {{WatchKind::Access, {"/w/a.txt"}}, {}},
        {{WatchKind::Other, {"/w/a.txt"}}, {}},
        {{WatchKind::Create, {"/w/a.txt"}, "watch error"}, {}},
    };
    for (const auto& r : rows) {
        auto ch = std::make_shared<ChangeChannel>(change_channel_capacity);
        ChangeSender sender(ch);
        Rescan rescan;
        handle_watch_event(r.report, sender, rescan);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& c : drain(*ch)) {
            got.push_back({c.path, c.kind});
            EXPECT_NE(c.timestamp.find("+00:00"), std::string::npos);
        }
        EXPECT_EQ(got, r.queued) << r.report.paths.front();
        EXPECT_FALSE(rescan.marked());
    }
}

TEST(WatchHandler, WhatDoesNotFitAndDroppedReportsMarkARescan) {
    auto ch = std::make_shared<ChangeChannel>(change_channel_capacity);
    ChangeSender sender(ch);
    Rescan rescan;
    for (int i = 0; i < 100; ++i) handle_watch_event({WatchKind::Create, {"/w/f" + std::to_string(i)}}, sender, rescan);
    EXPECT_FALSE(rescan.marked());
    EXPECT_EQ(ch->size(), 100u);
    handle_watch_event({WatchKind::Create, {"/w/one-too-many"}}, sender, rescan);
    EXPECT_EQ(ch->size(), 100u);
    EXPECT_TRUE(rescan.take());
    EXPECT_FALSE(rescan.marked());
    handle_watch_event({WatchKind::Rescan, {}}, sender, rescan);
    EXPECT_TRUE(rescan.marked());
}

// A key's length and modification time are digits: a file named "1" must
// not make every key forget itself.
TEST(WatchHandler, ForgettingMatchesTheFolderAndTheNameOnly) {
    UploadCache cache;
    for (auto k : {"PC|x.txt|1|1700000000000000001", "PC/2021|y.txt|5|7", "PC|1|3|9", "PC|a|b.txt|12|1"}) cache.insert(k);
    forget_cached_uploads(cache, "1");
    auto left = cache.keys();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
              (std::set<std::string>{"PC|x.txt|1|1700000000000000001", "PC|a|b.txt|12|1"}));
    forget_cached_uploads(cache, std::vector<std::string>{"12", "b.txt"});
    EXPECT_EQ(cache.keys(), std::vector<std::string>{"PC|x.txt|1|1700000000000000001"});
}

TEST(WatchHandler, ForgettingRemovesEveryKeyHoldingTheName) {
    UploadCache cache;
    for (auto k : {"PC|a.txt|1|5", "PC|ba.txt|2|5", "PC - H/a.txt dir/x|3|5", "PC|b.txt|4|5"}) cache.insert(k);
    forget_cached_uploads(cache, "a.txt");
    EXPECT_EQ(cache.keys(), std::vector<std::string>{"PC|b.txt|4|5"});
    forget_cached_uploads(cache, "");
    EXPECT_TRUE(cache.keys().empty());
}

// The cache packs its keys: inserting, finding and removing many keys, also
// past the point where removed ones are cleared out, keeps exactly the set a
// plain set would keep; forgetting many names at once removes what
// forgetting them one by one removes.
TEST(UploadCacheKeys, BehaveAsAPlainSetThroughRemovalsAndRepacking) {
    UploadCache cache;
    std::set<std::string> plain;
    for (int i = 0; i < 40000; ++i) {
        std::string k = fmt::format("PC/dir{}|file{}.txt|{}|{}", i % 97, i, i * 7, 1700000000000000000LL + i);
        EXPECT_TRUE(cache.insert(k));
        plain.insert(k);
    }
    EXPECT_FALSE(cache.insert("PC/dir0|file0.txt|0|1700000000000000000"));
    for (int i = 0; i < 40000; i += 3) {
        std::string k = fmt::format("PC/dir{}|file{}.txt|{}|{}", i % 97, i, i * 7, 1700000000000000000LL + i);
        cache.remove(k);
        plain.erase(k);
    }
    cache.remove("absent");
    std::vector<std::string> names{"file1.txt", "dir5|", "file3999", "zz", "file77.", "e12.txt|"};
    UploadCache one_by_one;
    for (auto& k : plain) one_by_one.insert(k);
    forget_cached_uploads(cache, names);
    for (auto& n : names) forget_cached_uploads(one_by_one, n);
    std::erase_if(plain, [&](const std::string& k) {
        return std::any_of(names.begin(), names.end(), [&](auto& n) { return k.find(n) != std::string::npos; });
    });
    auto got = cache.keys();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), plain);
    got = one_by_one.keys();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), plain);
    for (auto& k : plain) EXPECT_TRUE(cache.contains(k)) << k;
    // Names that share their starts and ends, as the automaton must tell apart.
    UploadCache small;
    for (auto k : {"PC|abab|1|1", "PC|aab|1|1", "PC|bba|1|1", "PC|c|1|1"}) small.insert(k);
    forget_cached_uploads(small, std::vector<std::string>{"aba", "abb", "bb"});
    auto left = small.keys();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{"PC|aab|1|1", "PC|c|1|1"}));
    forget_cached_uploads(small, std::vector<std::string>{""});
    EXPECT_TRUE(small.keys().empty());
}

// A loop on a channel of its own, uploading to the fake service.
struct Loop {
    test::UploadService service;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::Real);
    test::RunningApp running{{service.base_url(), false, nullptr, std::make_shared<fw::Runtime>(clock)}};
    // The time the quiet timer lets pass passes on the app's clock too.
    std::shared_ptr<test::ManualQuiet> quiet = std::make_shared<test::ManualQuiet>(clock);
    std::shared_ptr<ChangeChannel> channel = std::make_shared<ChangeChannel>(change_channel_capacity);
    std::shared_ptr<ChangeSender> sender = std::make_shared<ChangeSender>(channel);
    std::shared_ptr<Rescan> rescan = std::make_shared<Rescan>();
    std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>();
    UploadCache cache;
    test::TempDir folder;
    test::SyncLines lines;
    // Set when the loop's body has returned.
    std::shared_ptr<std::atomic<bool>> loop_ended = std::make_shared<std::atomic<bool>>(false);

    explicit Loop(std::function<void(const std::string&, const fs::path&)> upload = {},
                  std::function<void(WatchLoopOptions&)> tweak = {}) {
        service.on("POST", "/files/upload/request", [this](const test::RecordedRequest&) { return ok_reply(); });
        service.on("PUT", "/store", test::Reply::text(""));
        WatchLoopOptions o;
        o.make_timer = [q = quiet] { return q; };
        o.upload.cache = &cache;
        if (upload)
            o.upload_file = [upload = std::move(upload)](const std::string& token, const fs::path& p) {
                upload(token, p);
                return UploadResult{UploadResult::Outcome::Uploaded, {}};
            };
        if (tweak) tweak(o);
        rescan->set_roots({folder.path()});
        running.listen_in_main({"sync-changes", "sync-deleted", "sync-complete"});
        running.app->runtime().spawn(
            [l = WatchLoop{running.app, status, channel, rescan, "tok", service.base_url(), o}, ended = loop_ended]() mutable {
                run_watch_loop(std::move(l));
                *ended = true;
            });
    }
    test::Reply ok_reply() {
        return test::Reply::json({{"ok", true}, {"uploadUrl", service.base_url() + "/store"}, {"confirmData", {{"k", 1}}}});
    }
    // Passes go by until the loop holds the record of every folder.
    bool recorded() {
        return test::eventually([&] { return quiet->fire() && rescan->folders_recording == 0; });
    }
    void send(const std::string& kind, const fs::path& p) {
        ASSERT_TRUE(sender->try_send({p.string(), kind, utc_now_rfc3339()}));
    }
    std::vector<fw::headless::PageEvent> events() { return running.main_window()->events(); }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto& e : events()) out.push_back(e.event);
        return out;
    }
    SyncStatus read_status() {
        PoisonGuard g(status->lock);
        return status->value;
    }
};

TEST(WatchLoop, ChangesComingWithinTheQuietPeriodPostponeOneBatch) {
    std::mutex m;
    std::vector<std::pair<fs::path, std::uint64_t>> uploads;  // path, pending_files during the upload
    std::shared_ptr<StatusCell> status_seen;
    Loop l([&](const std::string& token, const fs::path& p) {
        EXPECT_EQ(token, "tok");
        std::lock_guard lk(m);
        PoisonGuard g(status_seen->lock);
        uploads.push_back({p, status_seen->value.pending_files});
    });
    status_seen = l.status;
    auto a = test::write_file(l.folder.path() / "a.txt", "a");
    fs::create_directories(l.folder.path() / "Fotos");

    ASSERT_TRUE(l.quiet->fire());  // nothing pending: nothing happens
    l.send("created", a);
    ASSERT_TRUE(l.quiet->advance(std::chrono::milliseconds(1500)));
    l.send("modified", a);
    ASSERT_TRUE(l.quiet->advance(std::chrono::milliseconds(1500)));
    l.send("created", l.folder.path() / "Fotos");
    l.send("created", l.folder.path() / "gone.txt");
    l.send("deleted", l.folder.path() / "gone.txt");
    ASSERT_TRUE(l.quiet->advance(std::chrono::milliseconds(1999)));
    EXPECT_TRUE(l.events().empty());
    EXPECT_EQ(l.read_status().pending_files, 0u);
    ASSERT_TRUE(l.quiet->advance(std::chrono::milliseconds(1)));

    ASSERT_TRUE(test::eventually([&] { return l.events().size() == 3; }));
    auto ev = l.events();
    EXPECT_EQ(l.event_names(), (std::vector<std::string>{"sync-changes", "sync-deleted", "sync-complete"}));
    // One entry per path, in the order of their first changes, with its
    // last kind (a file made in the batch stays "created").
    ASSERT_EQ(ev[0].payload.size(), 3u);
    EXPECT_EQ(ev[0].payload[0]["path"], a.string());
    EXPECT_EQ(ev[0].payload[0]["kind"], "created");
    EXPECT_EQ(ev[0].payload[1]["kind"], "created");
    EXPECT_EQ(ev[0].payload[2]["path"], (l.folder.path() / "gone.txt").string());
    EXPECT_EQ(ev[0].payload[2]["kind"], "deleted");
    EXPECT_EQ(ev[1].payload, (l.folder.path() / "gone.txt").string());
    EXPECT_TRUE(ev[2].payload.is_null());
    {
        std::lock_guard lk(m);
        // One upload per path that still is a file, after its last change;
        // the count of the batch stands while it runs.
        EXPECT_EQ(uploads, (std::vector<std::pair<fs::path, std::uint64_t>>{{a, 3}}));
    }
    auto st = l.read_status();
    EXPECT_EQ(st.pending_files, 0u);
    ASSERT_TRUE(st.last_sync);
    EXPECT_NE(st.last_sync->find("+00:00"), std::string::npos);
    EXPECT_EQ(l.quiet->timer_wakes(), 2u);  // the empty first one and the batch
}

TEST(WatchLoop, ClosedChannelStillDeliversWhatWasQueuedThenEnds) {
    std::atomic<int> uploads{0};
    Loop l([&](const std::string&, const fs::path&) { ++uploads; });
    auto a = test::write_file(l.folder.path() / "a.txt", "a");
    ASSERT_TRUE(test::eventually([&] { return l.running.app->runtime().running() >= 1; }));
    const int tasks = l.running.app->runtime().running();
    l.send("modified", a);
    l.sender.reset();  // the last sender: the channel closes
    ASSERT_TRUE(l.quiet->wait_received(1));
    ASSERT_TRUE(l.quiet->fire_nowait());
    // The batch is handled, then the loop's task (and its thread) ends; the
    // task that made the folder's first record may have ended meanwhile too.
    ASSERT_TRUE(test::eventually([&] { return l.loop_ended->load(); }));
    ASSERT_TRUE(test::eventually([&] { return l.running.app->runtime().running() <= tasks - 1; }));
    EXPECT_EQ(uploads.load(), 1);
    EXPECT_EQ(l.event_names(), (std::vector<std::string>{"sync-changes", "sync-complete"}));
}

// While a batch uploads, changes beyond the channel's room are not queued;
// the next batch walks the watched folder and uploads exactly those, the
// others being known to the upload cache.
TEST(WatchLoop, AFullChannelIsMadeGoodByTheRescanThroughTheUploadCache) {
    // Holds the first upload request until opened. The service's stop waits
    // for its handlers, so the gate opens when the test ends however it ends,
    // and no request waits past a deadline.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false, first = true;
        void pass() {
            std::unique_lock lk(m);
            if (std::exchange(first, false)) cv.wait_for(lk, std::chrono::seconds(60), [&] { return open; });
        }
        void open_now() {
            {
                std::lock_guard lk(m);
                open = true;
            }
            cv.notify_all();
        }
    } gate;  // before the loop: it outlives the service's handlers
    Loop l;
    struct Opener {
        Gate& gate;
        ~Opener() { gate.open_now(); }
    } opener{gate};
    l.service.on("POST", "/files/upload/request", [&](const test::RecordedRequest& r) {
        gate.pass();
        return l.ok_reply();
    });

    auto first_file = test::write_file(l.folder.path() / "first.txt", "1");
    l.send("created", first_file);
    ASSERT_TRUE(l.quiet->wait_received(1));
    ASSERT_TRUE(l.quiet->fire_nowait());  // the batch starts and waits on the service
    ASSERT_TRUE(test::eventually([&] { return l.service.request_count() >= 1; }));

    auto ch = l.channel;
    ChangeSender& handler_end = *l.sender;
    std::vector<fs::path> files;
    for (int i = 0; i < 150; ++i) {
        files.push_back(test::write_file(l.folder.path() / fmt::format("f{:03}.txt", i), std::string(i + 1, 'x')));
        handle_watch_event({WatchKind::Create, {files.back()}}, handler_end, *l.rescan);
    }
    EXPECT_EQ(ch->size(), 100u);
    EXPECT_TRUE(l.rescan->marked());
    gate.open_now();
    ASSERT_TRUE(l.quiet->wait_received(101));
    ASSERT_TRUE(l.quiet->fire());

    std::map<std::string, int> asked;
    for (auto& r : l.service.requests_to("/files/upload/request")) ++asked[r.json_body()["filename"]];
    EXPECT_EQ(asked.size(), 151u);
    for (auto& [name, n] : asked) EXPECT_EQ(n, 1) << name;
    auto lines = l.lines.take();
    // The rescan knows the files that went up by the record: it asks the cache for none.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& s) { return s.rfind("SKIP (cached): ", 0) == 0; }), 0);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& s) { return s.rfind("UPLOADED (Wasabi direct): ", 0) == 0; }),
              151);
    auto names = l.event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "sync-complete"), 2);
    EXPECT_FALSE(l.rescan->marked());
}

TEST(WatchLoop, AnOverflowAloneStillWalksTheFolders) {
    std::vector<fs::path> uploads;
    std::mutex m;
    Loop l([&](const std::string&, const fs::path& p) {
        std::lock_guard lk(m);
        uploads.push_back(p);
    });
    ASSERT_TRUE(l.recorded());
    auto a = test::write_file(l.folder.path() / "sub" / "a.txt", "a");
    test::write_file(l.folder.path() / ".hidden", "h");
    test::write_file(l.folder.path() / "b.tmp", "t");
    handle_watch_event({WatchKind::Rescan, {}}, *l.sender, *l.rescan);
    ASSERT_TRUE(l.quiet->fire());
    std::lock_guard lk(m);
    EXPECT_EQ(uploads, std::vector<fs::path>{a});
    EXPECT_EQ(l.event_names(), std::vector<std::string>{"sync-complete"});
}

// After an overflow the rescan compares the files with the record taken when
// watching began: only the new and the changed go up, each once, and what is
// gone is told as deleted.
TEST(WatchLoop, AnOverflowUploadsOnlyWhatChangedSinceTheRecord) {
    std::mutex m;
    std::map<fs::path, int> uploads;
    Loop l([&](const std::string&, const fs::path& p) {
        std::lock_guard lk(m);
        ++uploads[p];
    });
    test::TempDir more;
    std::vector<fs::path> files;
    for (int i = 0; i < 20; ++i) files.push_back(test::write_file(more.path() / fmt::format("d{}", i % 3) / fmt::format("f{:02}.txt", i), "same"));
    l.rescan->add_root(more.path());
    ASSERT_TRUE(l.recorded());  // nothing goes up
    EXPECT_TRUE(uploads.empty());

    test::write_file(files[3], "longer now");
    test::write_file(files[7], "SAME");
    fs::last_write_time(files[7], fs::last_write_time(files[7]) + std::chrono::seconds(3));
    auto fresh = test::write_file(more.path() / "d1" / "new.txt", "n");
    fs::remove(files[11]);
    l.send("created", fresh);
    l.send("modified", fresh);
    l.send("modified", files[3]);
    handle_watch_event({WatchKind::Rescan, {}}, *l.sender, *l.rescan);
    ASSERT_TRUE(l.quiet->wait_received(3));
    ASSERT_TRUE(l.quiet->fire());

    std::lock_guard lk(m);
    EXPECT_EQ(uploads, (std::map<fs::path, int>{{files[3], 1}, {files[7], 1}, {fresh, 1}}));
    std::vector<std::string> deleted;
    for (auto& e : l.events())
        if (e.event == "sync-deleted") deleted.push_back(e.payload.get<std::string>());
    EXPECT_EQ(deleted, std::vector<std::string>{files[11].string()});
}

TEST(WatchLoop, AFailedUploadIsNamedInTheStatusAndTriedAgain) {
    std::atomic<int> tries{0};
    Loop l;
    auto a = test::write_file(l.folder.path() / "a.txt", "a");
    // The loop of this test fails the first try of each file.
    l.service.on("POST", "/files/upload/request", [&](const test::RecordedRequest&) {
        return ++tries == 1 ? test::Reply::text("later", 503) : l.ok_reply();
    });
    l.send("created", a);
    ASSERT_TRUE(l.quiet->wait_received(1));
    ASSERT_TRUE(l.quiet->fire());
    auto error = l.read_status().error;
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("a.txt"), std::string::npos) << *error;
    // Not before its wait is over; then the loop's own cycles try it again.
    ASSERT_TRUE(l.quiet->fire());
    EXPECT_EQ(tries.load(), 1);
    l.clock->advance(first_retry_wait);
    ASSERT_TRUE(l.quiet->fire());
    EXPECT_EQ(tries.load(), 2);
    EXPECT_EQ(l.read_status().error, std::nullopt);
    EXPECT_EQ(l.service.requests_to("/files/upload/confirm").size(), 1u);
}

TEST(WatchLoop, AFolderThatCannotBeWatchedIsNamedInTheStatusAndALine) {
    Loop l;
    ASSERT_TRUE(l.quiet->advance(std::chrono::milliseconds(0)));
    const fs::path sub = l.folder.path() / "sub";
    handle_watch_event({WatchKind::Unwatched, {sub}}, *l.sender, *l.rescan);
    handle_watch_event({WatchKind::Unwatched, {sub}}, *l.sender, *l.rescan);  // told once
    ASSERT_TRUE(l.quiet->fire());
    EXPECT_EQ(l.read_status().error, std::optional<std::string>("not watched: " + sub.string()));
    auto lines = l.lines.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "NOT WATCHED: " + sub.string()), 1);
}

// A log rewritten every half second for 30 s holds no batch past 12 s after
// its first change: a file made beside it goes up within 12 s of its
// creation, and the log goes up once per batch, not once per change (the
// last batch when the writes stop).
TEST(WatchLoop, AFileChangingEveryHalfSecondHoldsNoBatchPastTwelveSeconds) {
    std::mutex m;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> uploads;  // name, time since the start
    std::shared_ptr<test::ManualClock> clock;
    std::chrono::steady_clock::time_point t0;
    Loop l([&](const std::string&, const fs::path& p) {
        std::lock_guard lk(m);
        uploads.push_back({p.filename().string(), std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0)});
    });
    clock = l.clock;
    t0 = clock->now();
    const auto log = l.folder.path() / "app.log", fresh = l.folder.path() / "nuevo.txt";
    std::size_t sent = 0;
    for (int step = 0; step < 60; ++step) {
        test::write_file(log, std::to_string(step));
        l.send("modified", log);
        ++sent;
        if (step == 2) {  // one second in
            test::write_file(fresh, "n");
            l.send("created", fresh);
            ++sent;
        }
        ASSERT_TRUE(l.quiet->wait_received(sent));
        ASSERT_TRUE(l.quiet->advance(std::chrono::milliseconds(500)));
    }
    ASSERT_TRUE(l.quiet->fire());
    std::lock_guard lk(m);
    std::vector<std::chrono::milliseconds> log_times;
    for (auto& [name, at] : uploads) {
        if (name == "nuevo.txt") {
            EXPECT_LE(at, std::chrono::milliseconds(1000 + 12000)) << at.count();
        }
        if (name == "app.log") log_times.push_back(at);
    }
    EXPECT_EQ(std::count_if(uploads.begin(), uploads.end(), [](auto& u) { return u.first == "nuevo.txt"; }), 1);
    EXPECT_EQ(log_times, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(12000),
                                                                 std::chrono::milliseconds(24000),
                                                                 std::chrono::milliseconds(32000)}));
}

// 100,000 changes of one path make one entry; past the bound of paths the
// batch becomes a rescan, which still finds every file.
TEST(WatchLoop, ABatchHoldsOneEntryPerPathAndPastItsBoundBecomesARescan) {
    std::mutex m;
    std::map<fs::path, int> uploads;
    Loop l([&](const std::string&, const fs::path& p) {
        std::lock_guard lk(m);
        ++uploads[p];
    });
    ASSERT_TRUE(l.recorded());
    const auto busy = test::write_file(l.folder.path() / "busy.txt", "b");
    for (int i = 0; i < 100000; ++i)
        while (!l.sender->try_send({busy.string(), "modified", "t"})) std::this_thread::yield();
    ASSERT_TRUE(l.quiet->wait_received(100000, std::chrono::seconds(120)));
    ASSERT_TRUE(l.quiet->fire());
    auto ev = l.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].payload.size(), 1u);
    {
        std::lock_guard lk(m);
        EXPECT_EQ(uploads, (std::map<fs::path, int>{{busy, 1}}));
        uploads.clear();
    }

    std::vector<fs::path> many;
    for (std::size_t i = 0; i <= batch_path_bound; ++i) {
        many.push_back(test::write_file(l.folder.path() / fmt::format("m{:04}.txt", i), "m"));
        while (!l.sender->try_send({many.back().string(), "created", "t"})) std::this_thread::yield();
    }
    ASSERT_TRUE(l.quiet->wait_received(100000 + many.size()));
    ASSERT_TRUE(l.quiet->fire());
    ev = l.events();
    ASSERT_EQ(ev.size(), 3u);  // no list of changes: the rescan alone
    EXPECT_EQ(ev[2].event, "sync-complete");
    std::lock_guard lk(m);
    EXPECT_EQ(uploads.size(), many.size());
    for (auto& f : many) EXPECT_EQ(uploads[f], 1) << f;
}


#ifndef _WIN32
// A path that became a FIFO between its change and its upload is skipped with
// a line, never waited for; the next file goes up.
TEST(WatchLoop, APathSwappedForAFifoIsSkippedAndTheNextFileGoesUp) {
    Loop l({}, [](WatchLoopOptions& o) {
        o.upload.before_open = [](const fs::path& p) {
            if (p.filename() != "cola.txt") return;
            fs::remove(p);
            ASSERT_EQ(test::make_fifo(p), 0);
        };
    });
    auto fifo = test::write_file(l.folder.path() / "cola.txt", "q");
    auto next = test::write_file(l.folder.path() / "siguiente.txt", "s");
    l.send("created", fifo);
    l.send("created", next);
    ASSERT_TRUE(l.quiet->wait_received(2));
    ASSERT_TRUE(l.quiet->fire());
    auto lines = l.lines.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "SKIP (not a regular file): cola.txt"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "UPLOADED (Wasabi direct): siguiente.txt"), 1);
    EXPECT_EQ(l.read_status().error, std::nullopt);
}
#endif

// A removed folder's record is given back: after a large folder is added
// and removed, the loop holds what it held before.
TEST(WatchLoop, ARemovedFolderGivesItsRecordBack) {
    Loop l([](const std::string&, const fs::path&) {});
    ASSERT_TRUE(l.quiet->fire());
    const std::size_t before = l.rescan->recorded_files;
    test::TempDir big;
    for (int i = 0; i < 2000; ++i) test::write_file(big.path() / fmt::format("d{}", i % 20) / fmt::format("f{}.txt", i), "x");
    l.rescan->add_root(big.path());
    ASSERT_TRUE(l.recorded());
    EXPECT_EQ(l.rescan->recorded_files, before + 2000);
    l.rescan->remove_root(big.path());
    ASSERT_TRUE(l.quiet->fire());
    EXPECT_EQ(l.rescan->recorded_files, before);
}

#ifndef _WIN32  // folder rights as POSIX has them
// A file made in a sub-folder that cannot be searched fails with its line and
// the status error, and goes up once the folder is open again. Root's rights
// override a folder's mode, so a child that has become the unprivileged user
// "nobody" runs it there.
const bool out_of_reach_child = test::register_child("out-of-reach", [](const std::string&) {
    const gid_t nobody = 65534;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
        std::printf("cannot become nobody: %s\n", std::strerror(errno));
        std::exit(98);
    }
    auto fail = [](const std::string& why) {
        std::printf("FAILED: %s\n", why.c_str());
        std::exit(1);
    };
    Loop l;
    const fs::path sub = l.folder.path() / "cerrada";
    auto a = test::write_file(sub / "a.txt", "a");
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_write);
    l.send("created", a);
    if (!l.quiet->wait_received(1) || !l.quiet->fire()) fail("no batch");
    auto lines = l.lines.take();
    if (std::none_of(lines.begin(), lines.end(), [](auto& x) { return x.rfind("UPLOAD FAILED: a.txt - ", 0) == 0; }))
        fail("no line: " + ::testing::PrintToString(lines));
    auto error = l.read_status().error;
    if (!error || error->find("a.txt") == std::string::npos) fail("no status error");
    // Still out of reach: tried in vain, and kept.
    l.clock->advance(std::chrono::hours(2));
    if (!l.quiet->fire()) fail("no cycle");
    fs::permissions(sub, fs::perms::owner_all);
    l.clock->advance(std::chrono::hours(2));
    if (!l.quiet->fire() || !l.quiet->fire()) fail("no cycle");
    if (l.service.requests_to("/files/upload/confirm").size() != 1) fail("not confirmed once it could be read");
    if (l.read_status().error) fail("the error stayed: " + *l.read_status().error);
    std::printf("OUT OF REACH OK\n");
});

TEST(WatchLoop, AFileInAFolderThatCannotBeSearchedFailsAndGoesUpOnceItCan) {
    auto end = test::run_child("out-of-reach", "");
    if (end.exit_code == 98) GTEST_SKIP() << end.output;
    EXPECT_EQ(end.exit_code, test::child_body_returned) << end.output;
    EXPECT_NE(end.output.find("OUT OF REACH OK"), std::string::npos) << end.output;
}
#endif

}  // namespace

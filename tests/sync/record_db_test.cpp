// The watch record on disk: what went up survives the end of the program,
// also an abrupt one, and a damaged record is moved aside; rescans behind
// the watcher find what it did not report.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "platform/uuid.hpp"
#include "support/app_fixture.hpp"
#include "support/child_run.hpp"
#include "support/files.hpp"
#include "support/sync_support.hpp"
#include "support/watch_support.hpp"
#include "sync/engine.hpp"
#include "sync/record_db.hpp"

using namespace korvo;
using namespace korvo::sync;
namespace fs = std::filesystem;

namespace {

// The real platform with its data folder in a folder the test names, so a
// later start (or a child process) finds what an earlier one left.
class DataAt : public test::ForwardingPlatform {
public:
    explicit DataAt(fs::path base) : base_(std::move(base)) {}
    std::optional<fs::path> data_dir(const std::string& id) const override { return base_ / id; }

private:
    fs::path base_;
};

struct Uploads {
    std::mutex m;
    std::vector<fs::path> files;
    std::set<std::string> names() {
        std::lock_guard lk(m);
        std::set<std::string> out;
        for (auto& f : files) out.insert(f.filename().string());
        return out;
    }
};

// One start of the program's sync road: the engine over the real watcher on
// the real clock, its data folder in `data`, uploads recorded (and passed to
// `on_upload` first).
struct Start {
    Start(const fs::path& data, std::function<void(const fs::path&)> on_upload = {})
        : running(test::RunningApp::Options{"http://127.0.0.1:1", false, std::make_shared<DataAt>(data)}) {
        engine.loop_options.upload_file = [u = uploads, on_upload](const std::string&, const fs::path& p) {
            if (on_upload) on_upload(p);
            std::lock_guard lk(u->m);
            u->files.push_back(p);
            return UploadResult{UploadResult::Outcome::Uploaded, {}};
        };
    }
    void watch(const fs::path& folder) {
        engine.add_folder({platform::uuid_v4(), folder.string(), std::nullopt, true, std::nullopt});
        ASSERT_EQ(engine.start("tok", "http://127.0.0.1:1", running.app), std::nullopt);
    }
    // Waits for the first pass that did something to end.
    bool synced() {
        return test::eventually([&] {
            PoisonGuard g(engine.status->lock);
            return engine.status->value.last_sync.has_value();
        }, std::chrono::seconds(30));
    }
    ~Start() { engine.stop(); }

    test::RunningApp running;
    SyncEngine engine;
    std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
};

fs::path record_file(const fs::path& data) { return data / "com.tavemi.korvo" / record_database_name; }

// Whether the record on disk holds rows of `folder` (a connection of its own).
bool recorded(const fs::path& data, const fs::path& folder) {
    if (!fs::exists(record_file(data))) return false;
    return RecordDatabase::open(record_file(data))->rows_of(folder).has_value();
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);) {
        if (!part.empty() && part.back() == '\r') part.pop_back();  // a line of a Windows child
        out.push_back(part);
    }
    return out;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The end of the process as a kill -9 makes it: nothing of it runs.
[[noreturn]] void end_abruptly() {
#ifdef _WIN32
    std::_Exit(9);
#else
    std::raise(SIGKILL);
    std::_Exit(9);
#endif
}

// A start that ends abruptly: once the folder is recorded it writes
// `count` files, and either ends a moment later, before their batch is
// handled ("burst"), or at the upload after the sixth ("uploads").
const bool abrupt_child = test::register_child("abrupt-end", [](const std::string& input) {
    auto parts = split(input, '|');
    const std::string mode = parts.at(0);
    const fs::path data = parts.at(1), folder = parts.at(2);
    const int count = std::stoi(parts.at(3));
    int confirmed = 0;
    Start s(data, [&](const fs::path& p) {
        if (mode == "uploads" && confirmed == 6) {
            say("ENDING AT " + p.filename().string());
            end_abruptly();
        }
        ++confirmed;
        say("CONFIRMED " + p.filename().string());
    });
    s.watch(folder);
    if (!test::eventually([&] { return recorded(data, folder); })) {
        say("NEVER RECORDED");
        return;
    }
    for (int i = 0; i < count; ++i) test::write_file(folder / ("nuevo-" + std::to_string(i) + ".txt"), "n");
    if (mode == "burst") {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        say("ENDING");
        end_abruptly();
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    say("NOT ENDED");
});

// Files made just before an abrupt end go up at the next start, whether
// their batch had not begun or had confirmed part of them; what was there
// before the folder was first watched, and what was confirmed, does not.
TEST(WatchRecordOnDisk, ChangesNotConfirmedBeforeAnAbruptEndGoUpAtTheNextStart) {
    struct Row {
        const char* mode;
        int count;
    } rows[] = {{"burst", 10}, {"uploads", 20}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        test::TempDir data, folder;
        test::write_file(folder.path() / "antes.txt", "a");
        test::write_file(folder.path() / "sub" / "antes-2.txt", "b");
        auto end = test::run_child("abrupt-end", std::string(r.mode) + "|" + data.path().string() + "|" +
                                                     folder.path().string() + "|" + std::to_string(r.count));
        ASSERT_NE(end.output.find("ENDING"), std::string::npos) << end.output;
        std::set<std::string> expected;
        for (int i = 0; i < r.count; ++i) expected.insert("nuevo-" + std::to_string(i) + ".txt");
        for (const auto& line : split(end.output, '\n'))
            if (line.rfind("CONFIRMED ", 0) == 0) expected.erase(line.substr(10));
        EXPECT_EQ(expected.size(), std::string(r.mode) == "burst" ? 10u : 14u);

        Start next(data.path());
        next.watch(folder.path());
        ASSERT_TRUE(next.synced());
        EXPECT_EQ(next.uploads->names(), expected);
    }
}

// A start after a clean one sends nothing that went up or was there before;
// only what changed while the program was away.
TEST(WatchRecordOnDisk, WhatChangedWhileAwayGoesUpAndNothingElse) {
    test::TempDir data, folder;
    test::write_file(folder.path() / "quieto.txt", "q");
    test::write_file(folder.path() / "editado.txt", "1");
    test::write_file(folder.path() / "borrado.txt", "b");
    {
        Start first(data.path());
        first.watch(folder.path());
        ASSERT_TRUE(test::eventually([&] { return recorded(data.path(), folder.path()); }));
    }
    test::write_file(folder.path() / "editado.txt", "22");
    test::write_file(folder.path() / "hecho-fuera.txt", "h");
    fs::remove(folder.path() / "borrado.txt");
    Start next(data.path());
    next.watch(folder.path());
    ASSERT_TRUE(next.synced());
    EXPECT_EQ(next.uploads->names(), (std::set<std::string>{"editado.txt", "hecho-fuera.txt"}));
    auto rows = RecordDatabase::open(record_file(data.path()))->rows_of(folder.path());
    ASSERT_TRUE(rows);
    std::set<std::string> kept;
    for (auto& row : *rows) kept.insert(row.below.string());
    EXPECT_EQ(kept, (std::set<std::string>{"quieto.txt", "editado.txt", "hecho-fuera.txt"}));
}

// A record that cannot be read is moved aside with a line, and the folder
// is recorded afresh: nothing goes up for what it holds.
TEST(WatchRecordOnDisk, ADamagedRecordIsMovedAsideAndTheFolderRecordedAfresh) {
    test::TempDir data, folder;
    test::write_file(folder.path() / "antes.txt", "a");
    const std::string junk(4096, 'x');
    test::write_file(record_file(data.path()), junk);
    test::SyncLines lines;
    {
        Start s(data.path());
        s.watch(folder.path());
        ASSERT_TRUE(test::eventually([&] { return recorded(data.path(), folder.path()); }));
        EXPECT_TRUE(s.uploads->names().empty());
    }
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(record_file(data.path()).parent_path()))
        if (e.path().filename().string().rfind(std::string(record_database_name) + ".corrupt-", 0) == 0)
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), junk);
    auto said = lines.take();
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [&](const std::string& l) {
                                return l.rfind("WATCH RECORD DAMAGED", 0) == 0 &&
                                       l.find(aside[0].filename().string()) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(said);
}

// Behind the watcher the folders are rescanned now and then: a change the
// watcher never reported (a report it dropped; a file written through a
// hard link in another watched folder) still goes up.
TEST(WatchRecordOnDisk, ARescanBehindTheWatcherFindsChangesItDidNotReport) {
    struct Row {
        const char* name;
        bool drop_reports;  // the watcher drops the reports of "perdido.txt"
        bool hard_link;     // "perdido.txt" is a link to a file of another watched folder, written there
    } rows[] = {{"a dropped report", true, false}, {"a hard link written through another folder", false, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::TempDir data, folder, other;
        if (r.hard_link) {
            test::write_file(other.path() / "original.txt", "1");
            fs::create_hard_link(other.path() / "original.txt", folder.path() / "perdido.txt");
        }
        Start s(data.path());
        s.engine.loop_options.rescan_period = std::chrono::milliseconds(300);
        auto dropped = std::make_shared<std::atomic<int>>(0);
        if (r.drop_reports)
            s.engine.make_watcher = [dropped](platform::WatchHandler handler) {
                return platform::make_file_watcher([handler, dropped](const platform::WatchReport& report) {
                    for (const auto& p : report.paths)
                        if (p.filename() == "perdido.txt") {
                            ++*dropped;
                            return;
                        }
                    handler(report);
                });
            };
        if (r.hard_link) s.engine.add_folder({platform::uuid_v4(), other.path().string(), std::nullopt, true, std::nullopt});
        s.watch(folder.path());
        ASSERT_TRUE(test::eventually([&] { return recorded(data.path(), folder.path()); }));
        if (r.hard_link) {
            ASSERT_TRUE(test::eventually([&] { return recorded(data.path(), other.path()); }));
            test::write_file(other.path() / "original.txt", "22");
        } else {
            test::write_file(folder.path() / "perdido.txt", "p");
        }
        EXPECT_TRUE(test::eventually(
            [&] {
                std::lock_guard lk(s.uploads->m);
                return std::count(s.uploads->files.begin(), s.uploads->files.end(), folder.path() / "perdido.txt") == 1;
            },
            std::chrono::seconds(30)));
        if (r.drop_reports) {
            EXPECT_GE(dropped->load(), 1);
        }
    }
}

}  // namespace

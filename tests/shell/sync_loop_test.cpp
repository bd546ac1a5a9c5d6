/*
 * Drives single sync passes and the timed sync loop against a recording upload service, checking
 * the progress lines they emit and the requests they send. Pass bundles a running app pointed at
 * that service, an upload cache kept across its runs, and a line capture. Tests write the token
 * and folder into the app's stores, call run, then read the recorded requests and lines. Cases
 * cover early exit, the computer-folder request that comes before uploads, non-ASCII names, a
 * failed folder request, the five-second wait, a file turned into a FIFO, a path too deep to open,
 * and lines written while a pass is still running.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/sys.hpp"
#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "shell/sync_loop.hpp"
#include "support/app_fixture.hpp"
#include "support/sync_support.hpp"
#include "support/files.hpp"
#include "support/manual_clock.hpp"
#include "support/upload_service.hpp"
#include "sync/log.hpp"
#include "devservice/devservice.hpp"
#include "support/os.hpp"

namespace korvo::shell {
namespace {

namespace fs = std::filesystem;

// Members are built before the constructor body runs, so service already has its address when the
// app is pointed at it; running is held by pointer because it can only be made once that address
// exists.
struct Pass {
    // host is what the platform reports as the computer's name; the service folder is then "PC - "
    // followed by it, so the default gives "PC - DESKTOP-1".
    explicit Pass(std::string host = "DESKTOP-1", std::shared_ptr<fw::Runtime> runtime = nullptr) {
        test::RunningApp::Options o;
        o.service_base_url = service.base_url();
        o.platform = std::make_shared<test::NamedHost>(std::move(host));
        o.runtime = std::move(runtime);
        running = std::make_unique<test::RunningApp>(o);
    }
    // An empty value removes the key, so a row can model a store that never held it, which is
    // distinct from one that holds a value of the wrong type.
    void set(const std::string& file, const std::string& key, std::optional<json> value) {
        auto s = fw::open_store(*running->app, file);
        if (value) s->set(key, *value);
        else s->remove(key);
    }
    // before_open is called with each file's path before it is opened, which lets a test change
    // the file after the walk has listed it; cache lives in Pass, so it carries over between runs
    // of the same Pass.
    void run(std::function<void(const fs::path&)> before_open = {}) {
        sync::UploadSettings s;
        s.cache = &cache;
        s.before_open = std::move(before_open);
        run_sync_pass(running->app, s);
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (auto& r : service.requests()) out.push_back(r.path);
        return out;
    }

    test::TempDir folder;
    test::UploadService service{"http://127.0.0.1:1/unused"};
    std::unique_ptr<test::RunningApp> running;
    sync::UploadCache cache;
    test::SyncLines lines;
};

// Only the type is judged here: a non-string token or folder reports false, while an empty, odd or
// missing folder path still reports folder=true, yet no request is sent; for example, row {"t",
// ""} gives "token=true folder=true" and zero requests.
TEST(SyncPass, EndsEarlyWithoutTokenOrUsableFolder) {
    Pass p;
    test::TempDir other;
    struct Row {
        std::optional<json> token, folder;
        std::string line;
    };
    const std::string here = other.path().string();
    for (const Row& r : std::vector<Row>{
             {std::nullopt, json(here), "SYNC LOOP token=false folder=true"},
             {json(5), json(here), "SYNC LOOP token=false folder=true"},
             {json("t"), std::nullopt, "SYNC LOOP token=true folder=false"},
             {json("t"), json({{"path", here}}), "SYNC LOOP token=true folder=false"},
             {json("t"), json(""), "SYNC LOOP token=true folder=true"},
             {json("t"), json("skipped"), "SYNC LOOP token=true folder=true"},
             {json("t"), json(here + "/gone"), "SYNC LOOP token=true folder=true"},
             {std::nullopt, std::nullopt, "SYNC LOOP token=false folder=false"},
         }) {
        // All rows share one Pass, so every row sets both keys, removing a key where the row holds
        // nullopt rather than leaving the previous row's value in place.
        p.set(config::auth_store_file, "token", r.token);
        p.set(config::sync_store_file, "sync_folder", r.folder);
        p.run();
        // take hands back the captured lines and empties the capture, so each row sees only the
        // single line from its own pass.
        EXPECT_EQ(p.lines.take(), std::vector<std::string>{r.line}) << r.line;
        EXPECT_TRUE(p.service.requests().empty()) << r.line;
    }
}

TEST(SyncPass, AsksForTheComputerFolderThenWalksAndUploads) {
    struct Row {
        std::string name;
        std::string host;
        std::function<fs::path(const fs::path&)> folder;  // the sync folder, made below a temporary one
        std::string token;
        std::size_t files;
    };
    for (const Row& r : std::vector<Row>{
             {"empty folder", "DESKTOP-1", [](const fs::path& t) { return t; }, "tok", 0},
             {"a regular file", "DESKTOP-1", [](const fs::path& t) { return test::write_file(t / "f.txt", "x"); }, "tok", 0},
             {"unreadable host name, empty token", "", [](const fs::path& t) { return t; }, "", 0},
             {"two files", "DESKTOP-1",
              [](const fs::path& t) {
                  test::write_file(t / "a.txt", "a");
                  test::write_file(t / "Fotos/b.jpg", "b");
                  return t;
              },
              "tok", 2},
         }) {
        Pass p(r.host);
        // Every upload request is denied, so each file costs exactly one request and the pass
        // never goes on to storage; this keeps the request count equal to one plus the number of
        // files.
        p.service.on("POST", "/files/upload/request", test::Reply::json({{"ok", false}}));
        p.set(config::auth_store_file, "token", json(r.token));
        p.set(config::sync_store_file, "sync_folder", json(r.folder(p.folder.path()).string()));
        p.run();

        auto asked = p.service.requests();
        ASSERT_GE(asked.size(), 1u) << r.name;
        EXPECT_EQ(asked[0].path, "/folders/create") << r.name;
        // With the empty host, the computer folder is named "PC - " with nothing after it, and it
        // is still requested.
        EXPECT_EQ(asked[0].body, json({{"name", "PC - " + r.host}, {"parentPath", ""}}).dump()) << r.name;
        // An empty token is a token too ("Bearer " on the wire; the server trims the blank).
        EXPECT_EQ(asked[0].header("authorization"), std::optional<std::string>(r.token.empty() ? "Bearer" : "Bearer " + r.token))
            << r.name;
        // For "two files" this is 3: the folder request, then one upload request each for a.txt
        // and Fotos/b.jpg; when the folder setting names a regular file, nothing is walked, but
        // the folder request is still sent.
        EXPECT_EQ(asked.size(), 1 + r.files) << r.name;
        auto lines = p.lines.take();
        ASSERT_GE(lines.size(), 2u) << r.name;
        EXPECT_EQ(lines[0], "SYNC LOOP token=true folder=true");
        EXPECT_EQ(lines[1], "ARCHIVOS A SUBIR: " + std::to_string(r.files)) << r.name;
        for (std::size_t i = 1; i < asked.size(); ++i) {
            auto body = asked[i].json_body();
            // A file's subfolder is appended to the computer folder's path, so b.jpg under Fotos
            // goes to "PC - DESKTOP-1/Fotos".
            EXPECT_EQ(body["folderPath"], body["filename"] == "a.txt" ? "PC - DESKTOP-1" : "PC - DESKTOP-1/Fotos");
        }
    }
}

// The stored folder is UTF-8 text on every system: a folder and a file whose
// names are not ASCII are found and go up under their own names.
TEST(SyncPass, FindsAFolderWithANonAsciiName) {
    Pass p;
    p.service.on("POST", "/files/upload/request", test::Reply::json({{"ok", false}}));
    // utf8_path turns UTF-8 text into a path, and utf8_text turns the folder back into UTF-8 for
    // the store, so the stored text and the folder on disk name the same place.
    const fs::path folder = p.folder.path() / base::sys::utf8_path("Documentos/Año");
    test::write_file(folder / base::sys::utf8_path("reseña Ψ.txt"), "x");
    p.set(config::auth_store_file, "token", json("tok"));
    p.set(config::sync_store_file, "sync_folder", json(base::sys::utf8_text(folder)));
    p.run();

    auto asked = p.service.requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].path, "/folders/create");
    auto body = asked[1].json_body();
    EXPECT_EQ(body["filename"], "reseña Ψ.txt");
    EXPECT_EQ(body["folderPath"], "PC - DESKTOP-1");
    // text/plain is expected from the .txt ending, even with non-ASCII letters before it in the
    // name.
    EXPECT_EQ(body["mimeType"], "text/plain");
}

TEST(SyncPass, FolderRequestFailureDoesNotStopTheUploads) {
    Pass p;
    // Folder creation answers 503, yet the upload request still follows it, and the last line
    // records the denial with the reply body.
    p.service.on("POST", "/folders/create", test::Reply::text("down", 503));
    p.service.on("POST", "/files/upload/request", test::Reply::json({{"ok", false}}));
    test::write_file(p.folder.path() / "a.txt", "a");
    p.set(config::auth_store_file, "token", json("tok"));
    p.set(config::sync_store_file, "sync_folder", json(p.folder.path().string()));
    p.run();
    EXPECT_EQ(p.paths(), (std::vector<std::string>{"/folders/create", "/files/upload/request"}));
    EXPECT_EQ(p.lines.take().back(), R"(UPLOAD REQUEST DENIED: a.txt - {"ok":false})");
}

// The waits pass at once on the test's clock; the loop ends after its third.
TEST(SyncLoop, EveryPassFollowsAFiveSecondWait) {
    // With Sleeps::Pass each wait returns at once, while the clock still records what was asked
    // for.
    auto clock = std::make_shared<test::ManualClock>(test::ManualClock::Sleeps::Pass);
    Pass p("DESKTOP-1", std::make_shared<fw::Runtime>(clock));
    // The stop test is consulted after each wait and before the pass that would follow it: wait,
    // pass, wait, pass, wait, stop gives three five-second waits and two lines, each reporting
    // empty stores.
    run_sync_loop(p.running->app, [&] { return clock->sleeps() >= 3; });
    EXPECT_EQ(clock->slept(), std::vector<fw::Millis>(3, std::chrono::seconds(5)));
    EXPECT_EQ(p.lines.take(), std::vector<std::string>(2, "SYNC LOOP token=false folder=false"));
}

#ifndef _WIN32
// A file that became a FIFO between the walk and its upload is skipped with
// a line, never waited for; the pass goes on and the next file goes up.
TEST(SyncPass, AFileSwappedForAFifoAfterTheWalkIsSkippedAndThePassGoesOn) {
    Pass p;
    // With a storage address set, the upload goes by direct PUT to the service under /store; only
    // b.txt's object address is given an answer.
    p.service.storage_url = p.service.base_url() + "/store";
    p.service.on("PUT", "/store/" + devservice::object_address("PC - DESKTOP-1", "b.txt"), test::Reply::text(""));
    test::write_file(p.folder.path() / "a.txt", "a");
    test::write_file(p.folder.path() / "b.txt", "b");
    p.set(config::auth_store_file, "token", json("t"));
    p.set(config::sync_store_file, "sync_folder", json(p.folder.path().string()));
    // The hook runs for each file, but only a.txt is swapped, so b.txt still takes the direct path
    // and exactly one confirm request is expected.
    p.run([](const fs::path& file) {
        if (file.filename() != "a.txt") return;
        fs::remove(file);
        ASSERT_EQ(test::make_fifo(file), 0);
    });
    auto lines = p.lines.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "SKIP (not a regular file): a.txt"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "UPLOADED (Wasabi direct): b.txt"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(p.service.requests_to("/files/upload/confirm").size(), 1u);
}

// A file below a path longer than the system takes cannot be opened: it is
// named in its line, and the pass goes on.
TEST(SyncPass, AFileBelowAPathTooLongToOpenIsNamed) {
    Pass p;
    // 25 levels of 200 characters, each with its separator, make a path of about 5,025 characters
    // before the file name, well past common path length limits.
    const std::string level(200, 'd');
    ASSERT_TRUE(test::make_deep_tree(p.folder.path(), level, 25, "hondo.txt", "h"));
    p.set(config::auth_store_file, "token", json("t"));
    p.set(config::sync_store_file, "sync_folder", json(p.folder.path().string()));
    p.run();
    test::remove_deep_tree(p.folder.path(), level, 25, "hondo.txt");
    auto lines = p.lines.take();
    // Only the prefix is matched, because the error text after the file name depends on the
    // system.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("UPLOAD FAILED: hondo.txt - ", 0) == 0; }), 1)
        << ::testing::PrintToString(lines);
}

// Standard output into a file while one lives.
class StdoutToFile {
public:
    // The flush sends buffered output to the old standard output first; dup keeps a copy of
    // descriptor 1 for restoring it, and after dup2 the extra descriptor is closed so that only
    // descriptor 1 points at the file.
    explicit StdoutToFile(const fs::path& file) {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    // Flushing again before restoring puts everything written during the object's life into the
    // file rather than onto the restored output.
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    // Copying is deleted because a copy would restore descriptor 1 and close saved_ a second time.
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    int saved_ = -1;
};

// The lines of a long pass leave as they happen, not when it ends: while an
// upload waits for its reply, the lines before it are already out.
TEST(SyncPass, LinesLeaveWhileThePassGoesOn) {
    Pass p;
    sync::set_line_sink(nullptr);  // to standard output, as in the program
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler holds the upload request for up to 30 seconds, until released, which keeps the
    // pass stopped mid-upload while the file is checked.
    p.service.on("POST", "/files/upload/request", [released](const test::RecordedRequest&) {
        released.wait_for(std::chrono::seconds(30));
        return test::Reply::json({{"ok", false}});
    });
    test::write_file(p.folder.path() / "a.txt", "a");
    p.set(config::auth_store_file, "token", json("t"));
    p.set(config::sync_store_file, "sync_folder", json(p.folder.path().string()));
    test::TempDir out_dir;
    const fs::path out = out_dir.path() / "stdout.txt";
    bool seen_during = false;
    std::string after;
    {
        StdoutToFile to(out);
        // The pass runs on its own thread so that this thread can poll the file while the request
        // is held.
        auto pass = std::async(std::launch::async, [&] { p.run(); });
        seen_during = test::eventually(
            [&] { return test::read_file(out).find("UPLOADING (direct to Wasabi): a.txt\n") != std::string::npos; },
            std::chrono::seconds(10));
        // Released before get, whether or not the line was seen, so the pass always ends and get
        // never waits out the full 30 seconds.
        release.set_value();
        pass.get();
    }
    // Read after the redirection's scope has closed, so its final flush is in the file.
    after = test::read_file(out);
    EXPECT_TRUE(seen_during) << after;
    EXPECT_NE(after.find("UPLOAD REQUEST DENIED: a.txt"), std::string::npos) << after;
}
#endif

}  // namespace
}  // namespace korvo::shell

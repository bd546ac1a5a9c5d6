// The key-value store files behind the token store: one shared store per
// file, atomic private files, damaged files kept aside, the delayed save and
// the save at exit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/manual_clock.hpp"

using namespace korvo;
namespace fs = std::filesystem;

namespace {

json file_json(const fs::path& p) { return json::parse(test::read_file(p), nullptr, false); }

// The damaged copies of `name` in `dir`, by content, in name order.
std::vector<std::string> damaged_copies(const fs::path& dir, const std::string& name) {
    std::set<fs::path> paths;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(name + ".corrupt-", 0) == 0) paths.insert(e.path());
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(test::read_file(p));
    return out;
}

#ifndef _WIN32
// Runs `body` in a child process as a user without privileges (as root the
// child takes the "nobody" ids, so file modes hold for it), and gives its exit
// code. Nothing else runs in a test's process, so forking is safe here.
int as_unprivileged(const fs::path& dir, const std::function<int()>& body) {
    if (::geteuid() == 0) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) (void)!::lchown(e.path().c_str(), 65534, 65534);
        (void)!::chown(dir.c_str(), 65534, 65534);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}
#endif

}  // namespace

TEST(StoreFiles, SharedPrivateAndSavedLaterOrAtExit) {
    auto clock = std::make_shared<test::ManualClock>();
    test::RunningApp::Options options;
    options.runtime = std::make_shared<fw::Runtime>(clock);
    test::RunningApp running(options);
    auto a = fw::open_store(*running.app, config::auth_store_file);
    auto b = fw::open_store(*running.app, config::auth_store_file);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);  // every opener shares one store
    auto file = running.data_dir() / config::auth_store_file;

    a->set("token", "t1");
    EXPECT_EQ(b->get("token"), json("t1"));
    // The save waits for the delay after the change, on the runtime's clock.
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    clock->advance(std::chrono::milliseconds(99));
    EXPECT_FALSE(fs::exists(file));
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(test::eventually([&] { return fs::exists(file) && file_json(file) == json{{"token", "t1"}}; }));
#ifndef _WIN32  // Windows keeps no permission bits: a user's folders are the user's own
    EXPECT_EQ(fs::status(running.data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(test::read_file(file), "{\n  \"token\": \"t1\"\n}");

    auto sync = fw::open_store(*running.app, config::sync_store_file);
    sync->set("sync_folder", "/x");
    a->set("user", {{"b", 1}, {"a", 2}});
    running.app->exit(0);  // every open store is saved once more
    EXPECT_EQ(file_json(running.data_dir() / config::sync_store_file), (json{{"sync_folder", "/x"}}));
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
    } cases[] = {
        {"a.json", "{\"token\": \"x\""},
        {"b.json", "[1,2]"},
        {"c.json", ""},
        // Nesting that would make every later save recurse off the stack.
        {"d.json", "{\"token\":\"before\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"e.json", "{\"x\":" + std::string(513, '[') + std::string(513, ']') + "}"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / c.name, c.content);
        auto s = fw::open_store(*running.app, c.name);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->length(), 0u) << c.name;
        EXPECT_EQ(damaged_copies(dir, c.name), std::vector<std::string>{c.content}) << c.name;
        s->set("token", "after");
        EXPECT_NO_THROW(s->save()) << c.name;
        EXPECT_EQ(file_json(dir / c.name), (json{{"token", "after"}})) << c.name;
    }
    // Nesting within the bound is kept.
    const std::string deep = "{\"x\":" + std::string(510, '[') + std::string(510, ']') + "}";
    test::write_file(dir / "f.json", deep);
    EXPECT_EQ(fw::open_store(*running.app, "f.json")->length(), 1u);
    // A damaged token store gives no token and the next save writes a sound file.
    test::write_file(dir / config::auth_store_file, "not json");
    EXPECT_EQ(running.main_window()->call("get_token", json::object()).value, nullptr);
    EXPECT_EQ(running.main_window()->call("save_token", {{"token", "t"}}).value, true);
    EXPECT_EQ(file_json(dir / config::auth_store_file), (json{{"token", "t"}}));
    EXPECT_EQ(damaged_copies(dir, config::auth_store_file), std::vector<std::string>{"not json"});

    // A second damage in the same second keeps the first copy beside the second.
    running.app->try_state<fw::StorePlugin>()->close(config::auth_store_file);
    test::write_file(dir / config::auth_store_file, "damaged again");
    EXPECT_EQ(running.main_window()->call("get_token", json::object()).value, nullptr);
    EXPECT_EQ(damaged_copies(dir, config::auth_store_file), (std::vector<std::string>{"not json", "damaged again"}));
}

// A store file that exists but cannot be read is never taken for an empty one
// and written over: it is kept aside like a damaged file, and when even that
// fails the store refuses to save and says so.
#ifndef _WIN32  // file modes and a second user make the file unreadable; Windows has neither here
TEST(StoreFiles, AnUnreadableFileIsNeverWrittenOverUnread) {
    const std::string stored = R"({"token": "t", "refresh_token": "r", "user": {"id": 7}})";
    test::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path dir = tmp.path() / "data", file = dir / config::auth_store_file;
    test::write_file(file, stored);
    fs::permissions(file, fs::perms::none);
    int code = as_unprivileged(dir, [&] {
        fw::Store s(file, std::chrono::hours(1), nullptr);
        s.load();
        if (s.length() != 0) return 1;
        s.set("token", "new");
        try {
            s.save();
        } catch (const std::exception&) {
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file_json(file), (json{{"token", "new"}}));
    EXPECT_EQ(damaged_copies(dir, config::auth_store_file), std::vector<std::string>{stored});

    // The folder cannot take a new name: the file stays, and saves fail.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    test::write_file(file, stored);
    fs::permissions(file, fs::perms::none);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    code = as_unprivileged(dir, [&] {
        fw::Store s(file, std::chrono::hours(1), nullptr);
        s.load();
        s.set("token", "new");
        try {
            s.save();
        } catch (const std::exception& e) {
            return std::string(e.what()).find("could not be moved aside") != std::string::npos ? 0 : 3;
        }
        return 2;
    });
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_file(file), stored);
    EXPECT_TRUE(damaged_copies(dir, config::auth_store_file).empty());
}
#endif

// Saves cut short (the process killed mid-write) leave temporary files with
// old tokens; opening the store removes its own and nothing else.
TEST(StoreFiles, OpeningRemovesLeftoverTemporaryFiles) {
    test::RunningApp running;
    auto dir = running.data_dir();
    test::write_file(dir / config::auth_store_file, R"({"token": "now"})");
    const std::vector<std::string> stale = {".korvo-auth.json.part-a1B2c3", ".korvo-auth.json.part-000000"};
    const std::vector<std::string> kept = {".korvo-auth.json.part-", ".korvo-auth.json.part-1234567",
                                           ".korvo-sync.json.part-a1B2c3", "korvo-auth.json.part-a1B2c3"};
    for (const auto& n : stale) test::write_file(dir / n, R"({"token": "old"})");
    for (const auto& n : kept) test::write_file(dir / n, "");
    auto s = fw::open_store(*running.app, config::auth_store_file);
    EXPECT_EQ(s->get("token"), json("now"));
    for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
}

#ifndef _WIN32  // FIFOs and sparse files
// A store file that is not a regular file, or is larger than a store may be,
// is damaged: never waited on, never read whole, moved aside, and the store
// starts empty. A FIFO in place of the token store must not hold its opener.
TEST(StoreFiles, AFileOfAnotherKindOrPastTheBoundIsKeptAside) {
    test::RunningApp running;
    auto dir = running.data_dir();
    fs::create_directories(dir);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        fs::file_type aside;
    } cases[] = {
        {config::auth_store_file, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
        {config::sync_store_file, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"big.json",
         [](const fs::path& p) {
             test::write_file(p, "{}");
             fs::resize_file(p, fw::max_store_file_bytes + 1);  // sparse: nothing is written
         },
         fs::file_type::regular},
        {"folder.json", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
        {"link.json",
         [&](const fs::path& p) {
             ASSERT_EQ(::mkfifo((dir / "target-fifo").c_str(), 0600), 0);
             fs::create_symlink(dir / "target-fifo", p);
         },
         fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / c.name;
        c.make(file);
        auto opened = std::async(std::launch::async, [&] { return fw::open_store(*running.app, c.name); });
        bool answered = test::eventually([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                         std::chrono::seconds(10));
        if (!answered) {  // let the blocked reader go so the test can end
            int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
        auto store = opened.get();
        ASSERT_TRUE(answered) << c.name << ": the store's opener waited on the file";
        ASSERT_TRUE(store) << c.name;
        EXPECT_EQ(store->length(), 0u) << c.name;
        std::vector<fs::file_type> aside;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(c.name + ".corrupt-", 0) == 0) aside.push_back(e.symlink_status().type());
        EXPECT_EQ(aside, std::vector<fs::file_type>{c.aside}) << c.name;
        store->set("token", "after");
        EXPECT_NO_THROW(store->save()) << c.name;
        EXPECT_EQ(file_json(file), (json{{"token", "after"}})) << c.name;
    }
}

// A store whose text would be past the bound is not written: read again, it
// would be taken for a damaged one.
TEST(StoreFiles, ASaveLargerThanTheBoundIsRefused) {
    test::TempDir tmp;
    const fs::path file = tmp.path() / "s.json";
    fw::Store s(file, std::chrono::hours(1), nullptr);
    s.set("small", 1);
    s.save();
    s.set("big", std::string(fw::max_store_file_bytes, 'x'));
    try {
        s.save();
        ADD_FAILURE() << "saved past the bound";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("a store file may hold"), std::string::npos) << e.what();
    }
    EXPECT_EQ(file_json(file), (json{{"small", 1}}));
}
#endif

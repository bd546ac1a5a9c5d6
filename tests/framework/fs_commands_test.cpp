// The pages' file commands: the scope escapes a hostile page would try, round
// trips of binary data, and a large file streamed through file resources.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fstream>

#include "framework/acl_app.hpp"
#include "framework/fs_scope.hpp"
#include "framework/plugins/fs.hpp"
#include "base/base64.hpp"
#include "platform/beneath.hpp"
#include "support/files.hpp"
#include "support/folders_platform.hpp"

namespace korvo::acl_test {
namespace {

namespace fs = std::filesystem;
using platform::Folder;


// A temporary tree: the user's folders (home is "café", in NFC), and beside
// them what a page must never reach.
class FsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvo-fs-XXXXXX";
        top = ::mkdtemp(tmpl);
        home = top / "caf\xc3\xa9";
        desk = top / "desk";  // a desktop outside home
        outside = top / "outside";
        for (auto d : {home / "Downloads", home / "Documents", desk, outside / "dir"}) fs::create_directories(d);
        test::write_file(outside / "secret.txt", "secret");
        fs::create_directory_symlink(outside, home / "link_out");
        fs::create_symlink(outside / "secret.txt", home / "file_link");
        fs::create_symlink(outside / "new.txt", home / "dangling");
        fs::create_hard_link(outside / "secret.txt", home / "hard");
        fs::create_directory_symlink(home / "Documents", home / "docs_link");  // a link that stays inside
        ::mkfifo((home / "fifo").c_str(), 0600);
        fs::create_directories(top / "caf\xc3\xa9" "2");                // a sibling sharing home's prefix
        fs::create_directories(top / "cafe\xcc\x81");                   // the same name in NFD
        fs::create_directories(top / "CAF\xc3\x89");                    // and in capitals
        outside_before = listing();
        g = std::make_unique<RunningApp>(
            gate(std::make_shared<test::FoldersPlatform>(std::map<Folder, fs::path>{{Folder::Home, home},
                                                                                     {Folder::Desktop, desk},
                                                                                     {Folder::Download, home / "Downloads"},
                                                                                     {Folder::Document, home / "Documents"}})));
    }
    void TearDown() override {
        g.reset();
        std::error_code ec;
        fs::remove_all(top, ec);
    }

    fw::headless::PageAnswer call(const std::string& cmd, json args, const std::string& window = "main") {
        return g->call(window, page, "plugin:fs|" + cmd, args);
    }
    // Every name outside the user's folders, with the bytes of each file.
    std::map<std::string, std::string> listing() const {
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(top)) {
            if (e.path().string().rfind(home.string() + "/", 0) == 0 || e.path() == home) continue;
            if (e.path().string().rfind(desk.string(), 0) == 0) continue;
            out[e.path().string()] = e.is_regular_file() ? test::read_file(e.path()) : "";
        }
        return out;
    }

    fs::path top, home, desk, outside;
    std::map<std::string, std::string> outside_before;
    std::unique_ptr<RunningApp> g;
};

TEST_F(FsFixture, EscapesAreRefusedAndNothingIsWritten) {
    const std::string h = home.string(), o = outside.string(), t = top.string();
    const std::string data = base::base64_encode("pwned");
    struct Row {
        const char* what;
        const char* cmd;
        json args;
        std::string error;  // the start of the refusal
    };
    const std::vector<Row> rows = {
        {"dot-dot out of home", "write_file", {{"path", h + "/../outside/new.txt"}, {"data", data}}, "forbidden path"},
        {"dot-dot from the base folder", "write_file",
         {{"path", "../outside/new.txt"}, {"data", data}, {"options", {{"baseDir", "home"}}}}, "forbidden path"},
        {"absolute path outside", "write_file", {{"path", o + "/new.txt"}, {"data", data}}, "forbidden path"},
        {"system file", "read_file", {{"path", "/etc/passwd"}}, "forbidden path"},
        {"absolute path with a base folder", "read_file",
         {{"path", o + "/secret.txt"}, {"options", {{"baseDir", "home"}}}}, "forbidden path"},
        {"through a folder link", "write_file", {{"path", h + "/link_out/new.txt"}, {"data", data}}, "forbidden path"},
        {"over a file link", "write_file", {{"path", h + "/file_link"}, {"data", data}}, "forbidden path"},
        {"reading a file link", "read_file", {{"path", h + "/file_link"}}, "forbidden path"},
        {"opening through a link", "open", {{"path", h + "/link_out/secret.txt"}, {"options", {{"write", true}}}},
         "forbidden path"},
        {"listing through a link", "read_dir", {{"path", h + "/link_out"}}, "forbidden path"},
        {"stat through a link", "stat", {{"path", h + "/link_out/secret.txt"}}, "forbidden path"},
        {"a link that leads nowhere", "write_file", {{"path", h + "/dangling"}, {"data", data}}, "forbidden path"},
        {"creating through a link that leads nowhere", "create", {{"path", h + "/dangling"}}, "forbidden path"},
        {"reading a hard link", "read_file", {{"path", h + "/hard"}}, "the file has more than one name"},
        {"writing a hard link", "write_file", {{"path", h + "/hard"}, {"data", data}}, "the file has more than one name"},
        {"appending to a hard link", "write_file",
         {{"path", h + "/hard"}, {"data", data}, {"options", {{"append", true}}}}, "the file has more than one name"},
        {"opening a hard link", "open", {{"path", h + "/hard"}, {"options", {{"write", true}}}},
         "the file has more than one name"},
        {"a sibling sharing the prefix", "write_file", {{"path", h + "2/new.txt"}, {"data", data}}, "forbidden path"},
        {"home's name in NFD", "write_file", {{"path", t + "/cafe\xcc\x81/new.txt"}, {"data", data}}, "forbidden path"},
        {"home's name in capitals", "write_file", {{"path", t + "/CAF\xc3\x89/new.txt"}, {"data", data}}, "forbidden path"},
        {"a parent that does not exist yet", "write_file", {{"path", h + "/missing/new.txt"}, {"data", data}},
         "forbidden path"},
        {"dot-dot past a missing folder", "write_file",
         {{"path", h + "/missing/../../outside/new.txt"}, {"data", data}}, "forbidden path"},
        {"the folder above home", "read_dir", {{"path", h + "/.."}}, "forbidden path"},
        {"a relative path without base folder", "read_file", {{"path", "secret.txt"}}, "the path `secret.txt` is relative"},
        {"an unknown base folder", "read_file", {{"path", "x"}, {"options", {{"baseDir", "temp"}}}},
         "unknown base folder `temp`"},
        {"a NUL in the path", "write_file", {{"path", h + std::string("/a\0/../../outside/new.txt", 26)}, {"data", data}},
         "the path holds a NUL character"},
        {"a FIFO", "read_file", {{"path", h + "/fifo"}}, "the path names no regular file"},
    };
    for (const auto& r : rows) {
        auto a = call(r.cmd, r.args);
        EXPECT_FALSE(a.ok) << r.what << ": " << a.value;
        ASSERT_TRUE(a.value.is_string()) << r.what;
        EXPECT_EQ(a.value.get<std::string>().rfind(r.error, 0), 0u) << r.what << ": " << a.value;
    }
    EXPECT_EQ(listing(), outside_before);
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "secret");
}

// The folders behind the scope are taken once, at start: a page that writes
// the user's folder list (naming "/" as the documents folder) moves nothing.
TEST(FsScopeFolders, APageCannotMoveThemByWritingTheUsersFolderList) {
    char tmpl[] = "/tmp/korvo-fs-dirs-XXXXXX";
    fs::path top = ::mkdtemp(tmpl);
    fs::path home = top / "home";
    fs::create_directories(home / ".config");
    fs::create_directories(top / "outside");
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    test::set_env("HOME", home.string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR", "XDG_DOWNLOAD_DIR"}) test::unset_env(v);
    {
        RunningApp g{gate()};
        auto call = [&](const std::string& cmd, json args) { return g.call("main", page, "plugin:fs|" + cmd, args); };
        const std::string list = "XDG_DOCUMENTS_DIR=\"/\"\nXDG_DESKTOP_DIR=\"" + (top / "outside").string() + "\"\n";
        ASSERT_TRUE(call("write_file", {{"path", (home / ".config/user-dirs.dirs").string()},
                                        {"data", base::base64_encode(list)}})
                        .ok);
        struct Row {
            const char* what;
            const char* cmd;
            json args;
        } rows[] = {
            {"listing the root", "read_dir", {{"path", "/"}}},
            {"reading a system file", "read_file", {{"path", "/etc/hostname"}}},
            {"writing beside home", "write_file",
             {{"path", (top / "outside/new.txt").string()}, {"data", base::base64_encode("x")}}},
            {"the documents base folder", "read_dir", {{"path", "etc"}, {"options", {{"baseDir", "document"}}}}},
        };
        for (const auto& r : rows) {
            auto a = call(r.cmd, r.args);
            EXPECT_FALSE(a.ok) << r.what << ": " << a.value;
        }
        EXPECT_FALSE(fs::exists(top / "outside/new.txt"));
        EXPECT_EQ(g.call("main", page, "plugin:path|resolve_directory", {{"directory", "document"}}).value,
                  json("the document folder is unknown on this system"));
    }
    test::set_env("HOME", saved_home);
    std::error_code ec;
    fs::remove_all(top, ec);
}

// A link swapped in after the path was checked: the walk down from the
// checked folder meets it and stops.
TEST_F(FsFixture, LinkSwappedInBetweenCheckAndUseIsNotFollowed) {
    fs::create_directories(home / "sub");
    test::write_file(home / "sub" / "file.txt", "mine");
    fw::ScopeLists lists;
    lists.allow = {fw::path_scope("$HOME"), fw::path_scope("$HOME/**")};
    fw::FsScope scope(&lists, [&](const std::string& v) { return v == "$HOME" ? home : fs::path(); });

    auto checked = scope.check(home / "sub" / "file.txt");
    auto checked_new = scope.check(home / "sub" / "new.txt");
    EXPECT_EQ(checked.relative, fs::path("sub") / "file.txt");
    fs::rename(home / "sub", home / "sub.old");
    fs::create_directory_symlink(outside, home / "sub");
    test::write_file(outside / "file.txt", "theirs");

    EXPECT_THROW(platform::open_beneath(checked.root, checked.relative, {.write = true, .truncate = true}), std::runtime_error);
    EXPECT_THROW(platform::write_file_beneath(checked.root, checked.relative, "pwned", true, false), std::runtime_error);
    EXPECT_THROW(platform::write_file_beneath(checked_new.root, checked_new.relative, "pwned", true, false), std::runtime_error);
    EXPECT_THROW(platform::read_dir_beneath(checked.root, "sub"), std::runtime_error);
    EXPECT_EQ(test::read_file(outside / "file.txt"), "theirs");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));

    // The last name swapped for a link to a file outside.
    fs::remove(home / "sub");
    fs::rename(home / "sub.old", home / "sub");
    fs::remove(home / "sub" / "file.txt");
    fs::create_symlink(outside / "file.txt", home / "sub" / "file.txt");
    EXPECT_THROW(platform::open_beneath(checked.root, checked.relative, {.read = true}), std::runtime_error);
    EXPECT_THROW(platform::open_beneath(checked.root, checked.relative, {.write = true, .create = true}), std::runtime_error);
    EXPECT_EQ(test::read_file(outside / "file.txt"), "theirs");
}

TEST_F(FsFixture, ReadAndWriteInsideTheFolders) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    bytes += std::string("\0\r\n\xff", 4);

    auto a = call("write_file", {{"path", "bin.dat"}, {"data", base::base64_encode(bytes)}, {"options", {{"baseDir", "document"}}}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(test::read_file(home / "Documents" / "bin.dat"), bytes);
    EXPECT_EQ(call("read_file", {{"path", (home / "Documents" / "bin.dat").string()}}).value, json(base::base64_encode(bytes)));
    // Through a link that stays inside home, and on the desktop outside home.
    EXPECT_EQ(call("read_file", {{"path", (home / "docs_link" / "bin.dat").string()}}).value, json(base::base64_encode(bytes)));
    ASSERT_TRUE(call("write_file", {{"path", "nota.txt"}, {"text", "¡hola!"}, {"options", {{"baseDir", "desktop"}}}}).ok);
    EXPECT_EQ(call("read_file", {{"path", (desk / "nota.txt").string()}, {"options", {{"encoding", "utf8"}}}}).value, json("¡hola!"));
    EXPECT_FALSE(call("read_file", {{"path", "bin.dat"}, {"options", {{"baseDir", "document"}, {"encoding", "utf8"}}}}).ok);

    // Appending, refusing to replace with createNew, and the mode kept on replace.
    ASSERT_TRUE(call("write_file", {{"path", "nota.txt"}, {"text", " adiós"}, {"options", {{"baseDir", "desktop"}, {"append", true}}}}).ok);
    EXPECT_EQ(test::read_file(desk / "nota.txt"), "¡hola! adiós");
    fs::permissions(desk / "nota.txt", fs::perms(0640));
    EXPECT_FALSE(call("write_file", {{"path", "nota.txt"}, {"text", "x"}, {"options", {{"baseDir", "desktop"}, {"createNew", true}}}}).ok);
    ASSERT_TRUE(call("write_file", {{"path", "nota.txt"}, {"text", "nuevo"}, {"options", {{"baseDir", "desktop"}}}}).ok);
    EXPECT_EQ(test::read_file(desk / "nota.txt"), "nuevo");
    EXPECT_EQ(fs::status(desk / "nota.txt").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_FALSE(call("write_file", {{"path", "nueva.txt"}, {"text", "x"}, {"options", {{"baseDir", "desktop"}, {"create", false}}}}).ok);
    EXPECT_FALSE(fs::exists(desk / "nueva.txt"));

    // stat and read_dir, home itself included.
    auto st = call("stat", {{"path", "nota.txt"}, {"options", {{"baseDir", "desktop"}}}});
    ASSERT_TRUE(st.ok) << st.value;
    EXPECT_EQ(st.value["size"], 5);
    EXPECT_EQ(st.value["isFile"], true);
    EXPECT_EQ(call("stat", {{"path", home.string()}}).value["isDirectory"], true);
    auto dir = call("read_dir", {{"path", "."}, {"options", {{"baseDir", "home"}}}});
    ASSERT_TRUE(dir.ok) << dir.value;
    std::vector<std::string> names;
    for (auto& e : dir.value) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Documents", "Downloads", "dangling", "docs_link", "fifo", "file_link", "hard", "link_out"}));
    EXPECT_EQ(dir.value[4 - 1]["isSymlink"], true);

    // Bad data.
    EXPECT_EQ(call("write_file", {{"path", "x"}, {"data", "***"}, {"options", {{"baseDir", "home"}}}}).value, json("the data is not base64"));
    EXPECT_FALSE(fs::exists(home / "x"));
}

// A whole file is read into a buffer of its own size, not one of the limit:
// a 5-byte file does not take 64 MiB for the time of the call.
TEST_F(FsFixture, AWholeFileTakesTheRoomItNeeds) {
    test::write_file(home / "Documents" / "small.txt", "hola!");
    test::write_file(home / "Documents" / "ten.txt", "0123456789");
    test::write_file(home / "Documents" / "empty.txt", "");
    auto read = [&](const char* name, std::uint64_t limit) {
        return fw::read_scoped_file(fw::check_fs_path(*g->app, (home / "Documents" / name).string(), std::nullopt),
                                    limit, "too large");
    };
    std::string small = read("small.txt", fw::FsPlugin::whole_file_limit);
    EXPECT_EQ(small, "hola!");
    EXPECT_LT(small.capacity(), 4096u);
    EXPECT_EQ(read("empty.txt", fw::FsPlugin::whole_file_limit), "");
    EXPECT_EQ(read("ten.txt", 10), "0123456789");
    EXPECT_THROW(read("ten.txt", 9), std::runtime_error);
}

#ifndef _WIN32
// A folder that may be read but not searched lists its names: that their
// kinds cannot be examined there does not fail the listing. Its mode binds
// root too only in a child that has become the unprivileged user "nobody".
TEST(FsListing, AnEntryThatCannotBeExaminedDoesNotFailTheListing) {
    char tmpl[] = "/tmp/korvo-fs-list-XXXXXX";
    fs::path top = ::mkdtemp(tmpl);
    fs::permissions(top, fs::perms(0755));
    fs::create_directories(top / "closed" / "sub");
    test::write_file(top / "closed" / "a.txt", "a");
    fs::permissions(top / "closed", fs::perms(0744));  // read, but no search, for everyone but the owner
    auto listing = [&]() -> int {
        try {
            auto entries = platform::read_dir_beneath(top, "closed");
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
            if (entries.size() != 2 || entries[0].name != "a.txt" || entries[1].name != "sub") return 2;
            // The kinds the folder records for its entries.
            if (!entries[0].is_file || !entries[1].is_dir) return 3;
            return 0;
        } catch (const std::exception&) {
            return 1;  // the listing failed whole
        }
    };
    int code = 0;
    if (::geteuid() != 0) {
        code = listing();
    } else {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
            ::_exit(listing());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 8;
    }
    EXPECT_EQ(code, 0) << "1: the listing failed, 2: names, 3: kinds";
    fs::permissions(top / "closed", fs::perms(0755));
    fs::remove_all(top);
}
#endif

// The number of descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What a document opened goes when its window shows another: its files are
// closed, its tray icon leaves the tray and sends the next document nothing,
// its menus and images are released, and their ids are invalid there.
TEST_F(FsFixture, ANewDocumentReleasesWhatTheLastOneOpened) {
    test::write_file(home / "Documents" / "f.txt", "f");
    auto main = g->window("main", page);
    const std::size_t held = g->app->resources().size(), descriptors = open_descriptors();
    std::vector<json> files;
    for (int i = 0; i < 20; ++i) {
        auto rid = call("open", {{"path", "f.txt"}, {"options", {{"baseDir", "document"}}}});
        ASSERT_TRUE(rid.ok) << rid.value;
        files.push_back(rid.value);
    }
    EXPECT_GE(open_descriptors(), descriptors + 20);
    json image = g->call("main", page, "plugin:image|new", {{"rgba", "/wAA/w=="}, {"width", 1}, {"height", 1}}).value;
    json menu = g->call("main", page, "plugin:menu|new",
                        {{"kind", "Menu"}, {"items", {{{"kind", "Icon"}, {"text", "i"}, {"icon", image}}}}}).value;
    auto tray = g->call("main", page, "plugin:tray|new", {{"id", "t"}, {"menu", menu["rid"]}, {"icon", image}});
    ASSERT_TRUE(tray.ok) << tray.value;
    g->backend->sync();
    std::shared_ptr<fw::headless::HeadlessTray> icon;
    for (const auto& t : g->backend->trays())
        if (t->snapshot().id == "page-t") icon = t;
    ASSERT_TRUE(icon);

    // The page loads again (a new document of the same address would do too).
    main->navigate(page + "?otra");
    g->backend->sync();
    EXPECT_EQ(g->app->resources().size(), held);
    EXPECT_LE(open_descriptors(), descriptors);
    EXPECT_EQ(g->call("main", page + "?otra", "plugin:fs|read_file", {{"rid", files[0]}}).value,
              json("resource id " + files[0].dump() + " is invalid"));
    EXPECT_EQ(g->call("main", page + "?otra", "plugin:tray|get_by_id", {{"id", "t"}}).value, json());
    // Only the test holds the tray now; a click on it reaches nobody.
    EXPECT_TRUE(test::eventually([&] { return icon.use_count() == 1; })) << icon.use_count();
    ASSERT_TRUE(g->call("main", page + "?otra", "plugin:event|listen", {{"event", "tray-event"}, {"handler", 1}}).ok);
    g->backend->post([&] { icon->icon_event({fw::TrayIconEventKind::Click, fw::MouseButton::Left, fw::MouseButtonState::Up}); });
    g->backend->sync();
    for (const auto& e : main->events()) EXPECT_NE(e.event, "tray-event") << e.payload;

    // The new document's own resources stay.
    auto kept = g->call("main", page + "?otra", "plugin:fs|open", {{"path", "f.txt"}, {"options", {{"baseDir", "document"}}}});
    ASSERT_TRUE(kept.ok) << kept.value;
    EXPECT_EQ(g->call("main", page + "?otra", "plugin:fs|read_file", {{"rid", kept.value}}).value, json("Zg=="));
}

// A call that waited while its page went opens nothing: no file is made
// or held, and the call is refused.
TEST_F(FsFixture, NoFileIsOpenedForADocumentThatWent) {
    test::write_file(home / "Documents" / "f.txt", "f");
    auto main = g->window("main", page);
    g->backend->sync();
    std::uint64_t gone = main->page_id();
    main->navigate(page + "?otra");
    g->backend->sync();
    const std::size_t held = g->app->resources().size(), descriptors = open_descriptors();
    for (const auto& [cmd, name] : std::vector<std::pair<std::string, std::string>>{{"create", "nueva.txt"}, {"open", "f.txt"}}) {
        auto a = direct_call(*g, "main", gone, "plugin:fs|" + cmd, {{"path", name}, {"options", {{"baseDir", "document"}}}}).get();
        EXPECT_FALSE(a.ok) << cmd;
        EXPECT_EQ(a.value, json(fw::ResourceTable::gone().what())) << cmd;
    }
    EXPECT_FALSE(fs::exists(home / "Documents" / "nueva.txt"));
    EXPECT_EQ(g->app->resources().size(), held);
    EXPECT_LE(open_descriptors(), descriptors);
}

// Peak resident memory of this process, in bytes.
std::uint64_t peak_memory() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A file larger than what read_file answers whole goes through a file
// resource in chunks both ways, and memory does not grow with it.
TEST_F(FsFixture, LargeFileStreamsThroughResources) {
    const std::size_t chunk = 1 << 20, chunks = 65;
    auto piece = [](std::size_t i) {
        std::string s(chunk, '\0');
        for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>((k * 31 + i * 7) & 0xff);
        return s;
    };
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    // Every large block straight from the system and back to it when freed:
    // the peak is then what the streaming holds at once, not what the
    // allocator's arenas of the pool's threads keep for later.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    auto before = peak_memory();
    auto rid = call("create", {{"path", "big.bin"}, {"options", {{"baseDir", "download"}}}});
    ASSERT_TRUE(rid.ok) << rid.value;
    for (std::size_t i = 0; i < chunks; ++i) {
        auto w = call("write", {{"rid", rid.value}, {"data", base::base64_encode(piece(i))}});
        ASSERT_EQ(w.value, json(chunk)) << i;
    }
    EXPECT_EQ(fs::file_size(home / "Downloads" / "big.bin"), chunk * chunks);
    auto whole = call("read_file", {{"path", "big.bin"}, {"options", {{"baseDir", "download"}}}});
    EXPECT_EQ(whole.value, json("the file is larger than 64 MiB: open it and read it in chunks"));

    auto reader = call("open", {{"path", "big.bin"}, {"options", {{"baseDir", "download"}}}});
    ASSERT_TRUE(reader.ok) << reader.value;
    // Another window's pages cannot use it.
    auto foreign = call("read_file", {{"rid", reader.value}}, "korvo_correo");
    EXPECT_EQ(foreign.value, json("resource id " + reader.value.dump() + " is invalid"));
    EXPECT_FALSE(call("write", {{"rid", rid.value}, {"text", "x"}}, "korvo_correo").ok);
    for (std::size_t i = 0; i < chunks; ++i) {
        auto r = call("read_file", {{"rid", reader.value}, {"length", chunk}});
        ASSERT_TRUE(r.ok) << r.value;
        ASSERT_EQ(base::base64_decode(r.value.get<std::string>()), piece(i)) << i;
    }
    EXPECT_EQ(call("read_file", {{"rid", reader.value}}).value, json(""));
    auto grown = peak_memory() - before;
    std::printf("peak memory grew by %.1f MiB while streaming %zu MiB\n", grown / 1048576.0, chunks);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer holds freed memory back in its quarantine
    EXPECT_LT(grown, chunk * chunks / 2);
#endif
}

}  // namespace
}  // namespace korvo::acl_test

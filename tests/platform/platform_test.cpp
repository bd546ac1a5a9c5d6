// The platform layer on the OS it was built for (under wine for Windows).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/file_writer.hpp"
#include "platform/file_id.hpp"
#include "platform/platform.hpp"
#include "base/sys.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"
#include "support/paths.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "base/win_text.hpp"
#endif

using namespace korvo;
namespace fs = std::filesystem;
namespace sys = base::sys;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Waits up to 30 s for `p` to exist.
bool appears(const fs::path& p) {
    return test::eventually([&] { return fs::exists(p); }, std::chrono::seconds(30));
}

// Arguments that a careless command line or desktop entry would split or mangle.
const std::vector<std::string> tricky_args{
    "plain", "two words", "quote\"inside", "trailing\\", "back\\\\slashes\\\"q", "", "ñandú €", "%APPDATA%", "$HOME",
};

}  // namespace

TEST(Sys, ReplaceFilePutsTheNewFileInPlaceOfAnExistingOne) {
    test::TempDir dir;
    put(dir.path() / "target", "old");
    put(dir.path() / "new", "new bytes");
    sys::replace_file(dir.path() / "new", dir.path() / "target");
    EXPECT_EQ(slurp(dir.path() / "target"), "new bytes");
    EXPECT_FALSE(fs::exists(dir.path() / "new"));

    base::AtomicFileWriter w(dir.path() / "target");
    w.write("third", 5);
    w.commit();
    EXPECT_EQ(slurp(dir.path() / "target"), "third");
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left beside the target";
}

TEST(Sys, ReadsAtOffsetsPastFourGibibytes) {
    test::TempDir dir;
    const std::uint64_t size = (5ull << 30) + 3;
    {
        std::ofstream out(dir.path() / "big", std::ios::binary);
    }
    fs::resize_file(dir.path() / "big", size);  // sparse: no disk space is taken
    auto f = sys::File::open_read(dir.path() / "big");
    EXPECT_EQ(f.size(), size);
    char buf[8];
    EXPECT_EQ(f.read_at(size - 2, buf, sizeof buf), 2u);
    EXPECT_EQ(f.read_at(size, buf, sizeof buf), 0u);
}

TEST(Sys, OpeningWhatIsNoFileSaysWhy) {
    test::TempDir dir;
    struct Case {
        fs::path path;
        int code;
    };
    for (const auto& c : {Case{dir.path() / "missing", sys::error_not_found}, Case{dir.path(), sys::error_is_directory}}) {
        try {
            sys::File::open_read(c.path);
            ADD_FAILURE() << c.path;
        } catch (const sys::OsError& e) {
            EXPECT_EQ(e.code, c.code) << c.path << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("(os error " + std::to_string(c.code) + ")"), std::string::npos);
        }
    }
}

#ifndef _WIN32
// A FIFO with no writer would hold a blocking open for good; a device, a
// socket or a FIFO is refused at once with one text, and a file still reads.
TEST(Sys, OnlyRegularFilesAreOpenedForReading) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    for (const fs::path& p : {dir.path() / "fifo", fs::path("/dev/null")}) {
        try {
            sys::File::open_read(p);
            ADD_FAILURE() << p;
        } catch (const sys::OsError& e) {
            EXPECT_EQ(e.code, sys::error_not_regular) << p;
            EXPECT_STREQ(e.what(), "the path names no regular file") << p;
        }
    }
    {
        std::ofstream(dir.path() / "file", std::ios::binary) << "contents";
    }
    auto f = sys::File::open_read(dir.path() / "file");
    char buf[16];
    ASSERT_EQ(f.read_at(0, buf, sizeof buf), 8u);
    EXPECT_EQ(std::string(buf, 8), "contents");
}
#endif

TEST(Sys, TemporaryFoldersAreNewEachTime) {
    auto a = sys::make_temp_dir("korvo-platform-test-");
    auto b = sys::make_temp_dir("korvo-platform-test-");
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_TRUE(fs::is_directory(b));
    fs::remove(a);
    fs::remove(b);
}

TEST(Sys, UtfSixteenTextWithLoneSurrogatesBecomesValidUtfEight) {
    struct Row {
        std::u16string units;
        std::string want;
    };
    for (const Row& r : std::vector<Row>{
             {u"plain é €", "plain \xC3\xA9 \xE2\x82\xAC"},
             {u"pair \xD83D\xDE00", "pair \xF0\x9F\x98\x80"},
             {std::u16string{u'a', char16_t(0xD800)}, "a\xEF\xBF\xBD"},
             {std::u16string{char16_t(0xDC00), char16_t(0xD800), u'b'}, "\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
             {std::u16string{char16_t(0xD800), char16_t(0xD801), char16_t(0xDC01)}, "\xEF\xBF\xBD\xF0\x90\x90\x81"},
             {u"", ""},
         })
        EXPECT_EQ(sys::utf8_from_utf16(r.units), r.want) << r.want;
}

TEST(Sys, PathTextsNeverThrow) {
#ifdef _WIN32
    EXPECT_EQ(sys::utf8_text(fs::path(L"C:\\d\\a\xDBFF" L"b")), "C:\\d\\a\xEF\xBF\xBD" "b");
#else
    EXPECT_EQ(sys::utf8_text(fs::path("/d/a\xff")), "/d/a\xff");  // the bytes, as the name has them
#endif
    EXPECT_EQ(sys::utf8_text(sys::utf8_path("dir/vac\xC3\xADo \xE4\xB8\xAD.txt")), "dir/vac\xC3\xADo \xE4\xB8\xAD.txt");
}

TEST(FileIdentity, HardLinksAndDotDotNameOneFile) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "sub");
    put(dir.path() / "a", "x");
    put(dir.path() / "b", "x");
    fs::create_hard_link(dir.path() / "a", dir.path() / "link");
    auto a = platform::file_id(dir.path() / "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, platform::file_id(dir.path() / "link"));
    EXPECT_NE(a, platform::file_id(dir.path() / "b"));
    EXPECT_EQ(platform::file_id(dir.path()), platform::file_id(dir.path() / "sub" / ".."));
    EXPECT_FALSE(platform::file_id(dir.path() / "missing"));
}

TEST(Platform, SystemFacts) {
    test::TempDir home;
    test::set_data_home(home.path());
    auto p = platform::make_platform();
    EXPECT_EQ(p->data_dir("com.tavemi.korvo"), home.path() / "com.tavemi.korvo");
    EXPECT_FALSE(p->host_name().empty());
    fs::path exe = p->exe_path();
    EXPECT_TRUE(fs::is_regular_file(exe)) << exe;
    EXPECT_NE(exe.filename().string().find("test_platform"), std::string::npos) << exe;
#ifdef _WIN32
    // Wine, like Windows, has a desktop folder for every user.
    EXPECT_FALSE(p->desktop_dir().empty());
    EXPECT_EQ(p->update_targets(), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
#else
    EXPECT_EQ(p->update_targets(), (std::vector<std::string>{"linux-x86_64"}));
#endif
}

TEST(Platform, StartEntryRoundTripKeepsEveryArgument) {
    test::TempDir home;
    test::set_env("XDG_CONFIG_HOME", home.path().string());
    auto p = platform::make_platform();
    const std::string name = "KorvoPlatformTest";
    p->autostart_disable(name);
    EXPECT_FALSE(p->autostart_enabled(name));
    fs::path exe = home.path() / "Korvo Program" / "korvo.exe";
    p->autostart_enable(name, exe, tricky_args);
    EXPECT_TRUE(p->autostart_enabled(name));
#ifdef _WIN32
    // The Run entry is read back as Windows reads a command line.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    wchar_t value[4096];
    DWORD bytes = sizeof value;
    ASSERT_EQ(RegQueryValueExW(key, base::wide(name).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(value), &bytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(value, &argc);
    ASSERT_TRUE(argv);
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) got.push_back(base::narrow(argv[i]));
    LocalFree(argv);
    std::vector<std::string> want{exe.string()};
    want.insert(want.end(), tricky_args.begin(), tricky_args.end());
    EXPECT_EQ(got, want);
#endif
    p->autostart_disable(name);
    EXPECT_FALSE(p->autostart_enabled(name));
    p->autostart_disable(name);  // removing what is not there is no failure
}

TEST(Platform, SpawnPassesArgumentsUnchanged) {
    test::TempDir dir;
    fs::path out = dir.path() / "args.txt";
    std::vector<std::string> argv{test::echo_args_program().string(), out.string()};
    argv.insert(argv.end(), tricky_args.begin(), tricky_args.end());
    platform::make_platform()->spawn_detached(argv);
    ASSERT_TRUE(appears(out));
    std::string want;
    for (const auto& a : tricky_args) want += a + "\n";
    // Under wine the renamed file can exist a moment before it can be opened
    // for reading: wait for its text rather than take the first read.
    test::eventually([&] { return slurp(out) == want; }, std::chrono::seconds(10));
    EXPECT_EQ(slurp(out), want);
    EXPECT_THROW(platform::make_platform()->spawn_detached({(dir.path() / "no-such-program").string()}), std::runtime_error);
}

#ifndef _WIN32
// The system's opener reports whether it handed the address on: its exit
// status, not only whether it could be started.
TEST(Platform, OpeningAnAddressReportsTheOpenersFailure) {
    test::TempDir dir;
    fs::path log = dir.path() / "opened.txt";
    auto opener = [&](int status) {
        std::ofstream(dir.path() / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\nexit "
                                               << status << "\n";
        fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);
    };
    const char* old_path = std::getenv("PATH");
    std::string saved = old_path ? old_path : "";
    test::set_env("PATH", dir.path().string() + ":" + saved);
    auto p = platform::make_platform();
    opener(0);
    EXPECT_NO_THROW(p->open_url("https://example.com/a"));
    opener(4);
    try {
        p->open_url("https://example.com/b");
        ADD_FAILURE() << "a failed hand-over was taken for a success";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the system could not open the address (exit status 4)");
    }
    test::set_env("PATH", saved);
    EXPECT_EQ(slurp(log), "https://example.com/a\nhttps://example.com/b\n");
}
#endif

#ifndef _WIN32
namespace {

// The far end of a connection to 127.0.0.1:`port` from a socket of `family`,
// made by this process or, with `uid`, by a child that has become that user;
// with `closed` its maker has closed it again. Closed (the child ended) on
// destruction.
struct FarEnd {
    int port = -1;  // its local port, -1 when it could not connect
    int socket = -1;
    pid_t child = -1;
    FarEnd(int to_port, int family, int uid, bool closed) {
        auto connect_one = [&] {
            int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_storage to{}, self{};
            socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), self_len = sizeof self;
            if (family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&to);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a->sin_port = htons(static_cast<unsigned short>(to_port));
            } else {
                auto* a = reinterpret_cast<sockaddr_in6*>(&to);
                a->sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr);
                a->sin6_port = htons(static_cast<unsigned short>(to_port));
            }
            int local = -1;
            if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
                ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &self_len) == 0)
                local = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&self)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
            if (closed && s >= 0) {
                ::close(s);
                s = -1;
            }
            return std::make_pair(local, s);
        };
        if (uid < 0) {
            std::tie(port, socket) = connect_one();
            return;
        }
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
            int local = connect_one().first;
            (void)!::write(pipe_fds[1], &local, sizeof local);
            ::pause();  // an open end stays open until the child is ended
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        if (child > 0 && ::read(pipe_fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = -1;
        ::close(pipe_fds[0]);
    }
    ~FarEnd() {
        if (socket >= 0) ::close(socket);
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
};

}  // namespace

// Whose program holds the far end of a connection, as the kernel names the
// maker of that socket: this user's (over IPv4 or a dual-stack IPv6 socket),
// another user's, and no one's once its program has closed it, whoever made
// it. A connection not yet taken from the listener's queue is the
// listener's, seen from the client.
TEST(Sys, PeerUserOfALoopbackConnection) {
    std::intptr_t listener = sys::open_exclusive_listener("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    std::string ip;
    int port = 0;
    ASSERT_TRUE(sys::socket_address(listener, false, ip, port));
    struct Case {
        const char* name;
        int family, uid;
        bool closed;
        sys::PeerUser want;
    } cases[] = {
        {"this user's", AF_INET, -1, false, sys::PeerUser::same},
        {"this user's, dual-stack", AF_INET6, -1, false, sys::PeerUser::same},
        {"this user's, closed", AF_INET, -1, true, sys::PeerUser::unknown},
        {"nobody's", AF_INET, 65534, false, sys::PeerUser::other},
        {"nobody's, closed", AF_INET, 65534, true, sys::PeerUser::unknown},
    };
    for (const auto& c : cases) {
        if (c.uid >= 0 && ::geteuid() != 0) continue;  // only root can take another user
        FarEnd far(port, c.family, c.uid, c.closed);
        ASSERT_GT(far.port, 0) << c.name;
        std::intptr_t conn = -1;
        ASSERT_EQ(sys::accept_connection(listener, conn), sys::Accepted::connection) << c.name;
        std::string peer_ip;
        int peer_port = 0;
        ASSERT_TRUE(sys::socket_address(conn, true, peer_ip, peer_port));
        EXPECT_EQ(peer_port, far.port) << c.name;
        EXPECT_EQ(sys::connection_peer_user(conn), c.want) << c.name;
        sys::shutdown_and_close(conn);
    }
    EXPECT_EQ(sys::tcp_peer_user("127.0.0.1", port, "127.0.0.1", 1), sys::PeerUser::unknown) << "no such connection";

    FarEnd client(port, AF_INET, -1, false);
    ASSERT_GT(client.port, 0);
    EXPECT_EQ(sys::loopback_peer_user(client.port, port), sys::PeerUser::same) << "still in the listener's queue";
    sys::shutdown_and_close(listener);
}
#endif

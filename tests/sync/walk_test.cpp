#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#endif

#include "platform/dir_list.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "sync/walk.hpp"

namespace korvo::sync {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void touch(const fs::path& p, const std::string& bytes = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The walk order written as recursion: a directory's files in listing order,
// then its subdirectories' trees, the one listed last first.
void expected_order(const fs::path& dir, std::vector<fs::path>& out) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (fs::is_directory(e.path())) dirs.push_back(e.path());
        else if (fs::is_regular_file(e.path())) out.push_back(e.path());
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) expected_order(*it, out);
}

std::vector<fs::path> paths_of(const std::vector<LocalFileEntry>& entries) {
    std::vector<fs::path> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

std::map<std::string, std::string> folders_by_relative_path(const fs::path& root, const std::vector<LocalFileEntry>& entries) {
    std::map<std::string, std::string> out;
    for (const auto& e : entries) out[e.path.lexically_relative(root).generic_string()] = e.folder_path;
    return out;
}

// A disk that fails to read one directory entry: the listing of one
// directory fails once, at its `fail_at`-th read, and otherwise reads as the
// system's listing does.
class ListingWithAFault : public platform::DirectoryEntries {
public:
    ListingWithAFault(const fs::path& dir, int fail_at, bool& failed) : real_(dir), fail_at_(fail_at), failed_(failed) {}
    bool open() const override { return real_.open(); }
    Next next(fs::path::string_type& name) override {
        if (++reads_ == fail_at_) {
            failed_ = true;
            return Next::Error;
        }
        return real_.next(name);
    }
    std::optional<platform::FileStat> facts_of(const fs::path::string_type& name) const override {
        return real_.facts_of(name);
    }

private:
    platform::DirectoryListing real_;
    int fail_at_;
    bool& failed_;
    int reads_ = 0;
};

TEST(FolderWalk, DirectoryFilesComeFirstThenSubtreesLastListedFirst) {
    TempDir t;
    for (const char* f : {"a", "b", "c", "X/x1", "X/x2", "X/XX/xx", "Y/y1", "Y/YA/ya", "Y/YB/yb", "Z/z", "Z/ZZ/ZZZ/zzz"})
        touch(t.path() / f);
    fs::create_directories(t.path() / "empty");
    std::vector<fs::path> want;
    expected_order(t.path(), want);
    auto got = collect_local_files(t.path(), "PC - host");
    EXPECT_EQ(paths_of(got), want);
}

TEST(FolderWalk, FolderPathsFollowTheTreeUnderTheComputerFolder) {
    TempDir t;
    touch(t.path() / "top.txt");
    touch(t.path() / "Fotos/2024/p.jpg");
    touch(t.path() / "Fotos/q.jpg");
#ifndef _WIN32  // names that only POSIX systems make
    touch(t.path() / "a\\b/back.txt");          // a backslash in a name counts as a separator
    touch(t.path() / "bad\xff" / "name.txt");  // not UTF-8: U+FFFD and the byte
#endif
    struct Row {
        std::string host, file, folder;
    };
    for (const Row& r : std::vector<Row>{
             {"DESKTOP-1", "top.txt", "PC - DESKTOP-1"},
             {"DESKTOP-1", "Fotos/2024/p.jpg", "PC - DESKTOP-1/Fotos/2024"},
             {"DESKTOP-1", "Fotos/q.jpg", "PC - DESKTOP-1/Fotos"},
#ifndef _WIN32
             {"DESKTOP-1", "a\\b/back.txt", "PC - DESKTOP-1/a/b"},
             {"DESKTOP-1", "bad\xff/name.txt", "PC - DESKTOP-1/bad\xEF\xBF\xBD" "FF"},
#endif
             {"", "top.txt", "PC - "},                       // host name unreadable
             {"", "Fotos/2024/p.jpg", "PC - /Fotos/2024"},
         }) {
        auto got = folders_by_relative_path(t.path(), collect_local_files(t.path(), computer_folder_name(r.host)));
        EXPECT_EQ(got[r.file], r.folder) << r.host << " " << r.file;
    }
}

// Windows makes folder links only with a right most users lack, and wine,
// where its tests run, not at all.
#ifndef _WIN32
TEST(FolderWalk, LinksAreFollowedOnceAndLoopsEnd) {
    TempDir t;
    fs::path root = t.path() / "root";
    touch(root / "f.txt");
    touch(root / "sub/g.txt");
    touch(t.path() / "outside/o.txt");
    touch(t.path() / "target.txt");
    fs::create_directory_symlink(t.path() / "outside", root / "linked");  // a link to a directory: walked
    fs::create_symlink(t.path() / "target.txt", root / "file-link");       // a link to a file: collected
    fs::create_symlink(t.path() / "missing", root / "broken");             // skipped
    fs::create_directory_symlink(root, root / "sub/up");                   // back to the top: no loop
    fs::create_directory_symlink(root / "sub", root / "sub-again");        // a second way to sub: once

    auto got = folders_by_relative_path(root, collect_local_files(root, "PC - h"));
    std::map<std::string, std::string> want{{"f.txt", "PC - h"},
                                            {"file-link", "PC - h"},
                                            {"linked/o.txt", "PC - h/linked"}};
    // sub is reached by its own name or by sub-again, whichever is listed later, but only once.
    ASSERT_EQ(got.size(), 4u);
    for (auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;
    bool via_sub = got.count("sub/g.txt") == 1, via_again = got.count("sub-again/g.txt") == 1;
    EXPECT_NE(via_sub, via_again);
}
#endif

#ifndef _WIN32
// A tree whose paths grow longer than the system takes in one call is walked
// to its end.
TEST(FolderWalk, FilesBelowPathsLongerThanTheSystemTakesAreFound) {
    test::TempDir t;
    const std::string level(200, 'd');
    ASSERT_TRUE(test::make_deep_tree(t.path(), level, 25, "hondo.txt", "h"));
    touch(t.path() / "arriba.txt");
    auto found = collect_local_files(t.path(), "PC - H");
    test::remove_deep_tree(t.path(), level, 25, "hondo.txt");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].path.filename(), "hondo.txt");
    EXPECT_GT(found[1].path.native().size(), 4096u);
    EXPECT_EQ(found[1].folder_path.size(), std::string("PC - H").size() + 25 * 201);
}
#endif

TEST(FolderWalk, WhatCannotBeListedGivesNothing) {
    TempDir t;
    touch(t.path() / "file.txt");
    for (const fs::path& root : {t.path() / "missing", t.path() / "file.txt", t.path() / "file.txt" / "below"})
        EXPECT_TRUE(collect_local_files(root, "PC - h").empty()) << root;
}

#ifndef _WIN32  // folder rights and other users as POSIX has them
// Runs `walk` where a folder without read rights cannot be read: directly
// for an ordinary user; for root (whose rights override a folder's mode) in
// a child process that has become the unprivileged user "nobody". The
// child's answer comes back through a pipe.
std::map<std::string, std::string> walk_unprivileged(const std::function<std::map<std::string, std::string>()>& walk) {
    if (::geteuid() != 0) return walk();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
        std::string out;
        for (const auto& [k, v] : walk()) out += k + "\t" + v + "\n";
        std::size_t at = 0;
        while (at < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) ::_exit(4);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged walk failed: " << status;
    std::map<std::string, std::string> got;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        got[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return got;
}

TEST(FolderWalk, UnreadableSubfolderIsSkippedAndSiblingsWalked) {
    TempDir t;
    touch(t.path() / "open/a.txt");
    touch(t.path() / "closed/b.txt");
    // Open to every user but for the one folder that is closed to all.
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t.path() / "closed", fs::perms::none);
    auto got = walk_unprivileged(
        [&] { return folders_by_relative_path(t.path(), collect_local_files(t.path(), "PC - h")); });
    fs::permissions(t.path() / "closed", fs::perms::owner_all);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"open/a.txt", "PC - h/open"}}));
}
#endif

// An entry the system fails to read is skipped; the entries after it are
// still found.
TEST(FolderWalk, AnEntryErrorSkipsThatEntryAndTheListingGoesOn) {
    TempDir t;
    std::map<std::string, std::string> all;
    for (int i = 0; i < 8; ++i) {
        std::string name = "f" + std::to_string(i);
        touch(t.path() / name);
        all[name] = "PC - h";
    }
    // Eight entries, then the read that finds the end: the first read, one
    // in the middle, the last.
    for (int at : {1, 5, 9}) {
        SCOPED_TRACE(at);
        bool failed = false;
        auto faulty = [&](const fs::path& dir) -> std::unique_ptr<platform::DirectoryEntries> {
            if (dir == t.path()) return std::make_unique<ListingWithAFault>(dir, at, failed);
            return platform::system_listing(dir);
        };
        auto got = folders_by_relative_path(t.path(), collect_local_files(t.path(), "PC - h", faulty));
        EXPECT_TRUE(failed) << "the listing never came to the faulty read";
        EXPECT_EQ(got, all);
    }
}

}  // namespace
}  // namespace korvo::sync

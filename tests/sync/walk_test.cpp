#include <gtest/gtest.h>

#include <fstream>

#include "support/app_fixture.hpp"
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
    for (const auto& e : entries) out[e.path.lexically_relative(root).string()] = e.folder_path;
    return out;
}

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
    touch(t.path() / "a\\b/back.txt");          // a backslash in a name counts as a separator
    touch(t.path() / "bad\xff" / "name.txt");  // not UTF-8: U+FFFD
    struct Row {
        std::string host, file, folder;
    };
    for (const Row& r : std::vector<Row>{
             {"DESKTOP-1", "top.txt", "PC - DESKTOP-1"},
             {"DESKTOP-1", "Fotos/2024/p.jpg", "PC - DESKTOP-1/Fotos/2024"},
             {"DESKTOP-1", "Fotos/q.jpg", "PC - DESKTOP-1/Fotos"},
             {"DESKTOP-1", "a\\b/back.txt", "PC - DESKTOP-1/a/b"},
             {"DESKTOP-1", "bad\xff/name.txt", "PC - DESKTOP-1/bad\xEF\xBF\xBD"},
             {"", "top.txt", "PC - "},                       // host name unreadable
             {"", "Fotos/2024/p.jpg", "PC - /Fotos/2024"},
         }) {
        auto got = folders_by_relative_path(t.path(), collect_local_files(t.path(), computer_folder_name(r.host)));
        EXPECT_EQ(got[r.file], r.folder) << r.host << " " << r.file;
    }
}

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

TEST(FolderWalk, WhatCannotBeListedGivesNothing) {
    TempDir t;
    touch(t.path() / "file.txt");
    for (const fs::path& root : {t.path() / "missing", t.path() / "file.txt", t.path() / "file.txt" / "below"})
        EXPECT_TRUE(collect_local_files(root, "PC - h").empty()) << root;
}

TEST(FolderWalk, UnreadableSubfolderIsSkippedAndSiblingsWalked) {
    TempDir t;
    touch(t.path() / "open/a.txt");
    touch(t.path() / "closed/b.txt");
    fs::permissions(t.path() / "closed", fs::perms::none);
    std::error_code ec;
    fs::directory_iterator probe(t.path() / "closed", ec);
    if (!ec) {
        fs::permissions(t.path() / "closed", fs::perms::owner_all);
        GTEST_SKIP() << "running with the right to read any folder";
    }
    auto got = folders_by_relative_path(t.path(), collect_local_files(t.path(), "PC - h"));
    fs::permissions(t.path() / "closed", fs::perms::owner_all);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"open/a.txt", "PC - h/open"}}));
}

}  // namespace
}  // namespace korvo::sync

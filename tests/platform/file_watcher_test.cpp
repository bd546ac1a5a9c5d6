// The system's recursive watcher on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/file_watcher.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/watch_support.hpp"

using namespace korvo;
using platform::WatchKind;
namespace fs = std::filesystem;

namespace {

class Reports {
public:
    platform::WatchHandler handler() {
        return [this](const platform::WatchReport& r) {
            std::lock_guard lk(m_);
            for (const auto& p : r.paths) seen_.push_back({r.kind, p});
            if (r.kind == WatchKind::Rescan) seen_.push_back({r.kind, {}});
        };
    }
    bool has(WatchKind kind, const fs::path& p) {
        std::lock_guard lk(m_);
        return std::find(seen_.begin(), seen_.end(), std::pair{kind, p}) != seen_.end();
    }
    bool wait(WatchKind kind, const fs::path& p) {
        return test::eventually([&] { return has(kind, p); }, std::chrono::seconds(10));
    }
private:
    std::mutex m_;
    std::vector<std::pair<WatchKind, fs::path>> seen_;
};

// One system watch per folder on Linux; on Windows one read covers a tree.
std::size_t watches_for(std::size_t folders) {
#ifdef _WIN32
    (void)folders;
    return 1;
#else
    return folders;
#endif
}

TEST(FileWatcher, ReportsCreationChangeRemovalAndRenameBelowTheRoot) {
    test::TempDir dir;
    Reports got;
    auto w = platform::make_file_watcher(got.handler());
    w->watch(dir.path());
    EXPECT_EQ(w->watch_count(), 1u);

    auto a = dir.path() / "a.txt";
    std::ofstream out(a, std::ios::binary);
    ASSERT_TRUE(out);
    EXPECT_TRUE(got.wait(WatchKind::Create, a));
    out << 'x' << std::flush;
    out.close();
    EXPECT_TRUE(got.wait(WatchKind::Modify, a));
    fs::rename(a, dir.path() / "b.txt");
    EXPECT_TRUE(got.wait(WatchKind::Modify, a));
    EXPECT_TRUE(got.wait(WatchKind::Modify, dir.path() / "b.txt"));
    fs::remove(dir.path() / "b.txt");
    EXPECT_TRUE(got.wait(WatchKind::Remove, dir.path() / "b.txt"));
}

// Not on Windows, where the tests run under wine: its ReadDirectoryChangesW
// reports nothing from subfolders that existed before the read began.
#ifndef _WIN32
TEST(FileWatcher, FoldersThatExistedBeforeTheWatchAreWatchedAndFollowARename) {
    test::TempDir dir;
    Reports got;
    auto w = platform::make_file_watcher(got.handler());
    fs::create_directories(dir.path() / "old" / "deep");
    w->watch(dir.path());
    EXPECT_EQ(w->watch_count(), watches_for(3));
    auto deep = dir.path() / "old" / "deep" / "d.txt";
    test::write_file(deep, "d");
    EXPECT_TRUE(got.wait(WatchKind::Create, deep));

    // A renamed folder reports under its new name.
    fs::rename(dir.path() / "old", dir.path() / "new");
    EXPECT_TRUE(got.wait(WatchKind::Modify, dir.path() / "new"));
    test::write_file(dir.path() / "new" / "deep" / "e.txt", "e");
    EXPECT_TRUE(got.wait(WatchKind::Create, dir.path() / "new" / "deep" / "e.txt"));
}
#endif

TEST(FileWatcher, NewFoldersAreWatchedAndWhatTheyAlreadyHoldIsReported) {
    test::TempDir dir;
    Reports got;
    auto w = platform::make_file_watcher(got.handler());
    w->watch(dir.path());
    // Made in one go: the inner file may exist before the new folder's watch.
    auto inner = dir.path() / "x" / "y" / "z.txt";
    test::write_file(inner, "z");
    EXPECT_TRUE(got.wait(WatchKind::Create, dir.path() / "x"));
    EXPECT_TRUE(got.wait(WatchKind::Create, inner));
    EXPECT_TRUE(test::eventually([&] { return w->watch_count() == watches_for(3); }));
    test::write_file(dir.path() / "x" / "y" / "later.txt", "l");
    EXPECT_TRUE(got.wait(WatchKind::Create, dir.path() / "x" / "y" / "later.txt"));
    // A folder moved in from outside brings its files along. Wine reports
    // nothing reliably below a folder that existed before it came under a
    // watch, which a folder moved in did.
    if (test::under_wine()) return;
    test::TempDir outside;
    test::write_file(outside.path() / "m" / "n.txt", "n");
    fs::rename(outside.path() / "m", dir.path() / "m");
    EXPECT_TRUE(got.wait(WatchKind::Create, dir.path() / "m" / "n.txt"));
}

TEST(FileWatcher, LinkLoopsFilesAsRootsAndUnwatch) {
    test::TempDir dir;
    Reports got;
    auto w = platform::make_file_watcher(got.handler());
    fs::create_directories(dir.path() / "tree" / "sub");
    // Windows makes folder links only with a right most users lack, and wine not at all.
    std::error_code no_link;
    fs::create_directory_symlink(dir.path() / "tree", dir.path() / "tree" / "sub" / "loop", no_link);
    w->watch(dir.path() / "tree");
    if (!no_link) {
        EXPECT_EQ(w->watch_count(), watches_for(2));  // the loop is followed once
    }

    auto file = test::write_file(dir.path() / "alone.txt", "a");
    w->watch(file);
    test::write_file(file, "changed");
    EXPECT_TRUE(got.wait(WatchKind::Modify, file));


    w->unwatch(dir.path() / "tree");
    EXPECT_THROW(w->unwatch(dir.path() / "tree"), std::runtime_error);
    EXPECT_THROW(w->watch(dir.path() / "missing"), std::runtime_error);
    fs::create_directories(dir.path() / "other");
    w->watch(dir.path() / "other");
    test::write_file(dir.path() / "tree" / "after.txt", "x");
    // Reports come in order: once this one is in, the one before would be too.
    EXPECT_TRUE(got.wait(WatchKind::Create, test::write_file(dir.path() / "other" / "sentinel", "s")));
    EXPECT_FALSE(got.has(WatchKind::Create, dir.path() / "tree" / "after.txt"));
}

// A folder whose name is no text (on Windows an unpaired surrogate, which
// NTFS takes; on Linux a byte that is not UTF-8) fails as any folder does:
// its watch or unwatch throws with its reason, and the watcher goes on.
TEST(FileWatcher, AFolderNamedWithNoTextFailsAloneAndTheWatcherGoesOn) {
    test::TempDir dir;
    Reports got;
    auto w = platform::make_file_watcher(got.handler());
#ifdef _WIN32
    const fs::path odd = dir.path() / std::wstring(L"sin\xD800par");
    const std::string odd_text = "sin\xEF\xBF\xBDpar";  // U+FFFD in the error's text
#else
    const fs::path odd = dir.path() / "sin\xffpar";
    const std::string odd_text = "sin\xffpar";
#endif
    auto failure = [](auto&& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    for (const auto& [what, starts] : std::vector<std::pair<std::string, std::string>>{
             {failure([&] { w->watch(odd); }), "cannot watch "},
             {failure([&] { w->watch(odd / "below"); }), "cannot watch "},
             {failure([&] { w->unwatch(odd); }), "not watched: "},
         }) {
        EXPECT_EQ(what.rfind(starts, 0), 0u) << what;
        EXPECT_NE(what.find(odd_text), std::string::npos) << what;
    }
    EXPECT_EQ(w->watch_count(), 0u);

    // Where the system makes such a folder, it is watched like any other.
    std::error_code made;
    fs::create_directories(odd, made);
    if (!made) {
        w->watch(odd);
        EXPECT_TRUE(got.wait(WatchKind::Create, test::write_file(odd / "in.txt", "x")));
        w->unwatch(odd);
    }
    fs::create_directories(dir.path() / "plain");
    w->watch(dir.path() / "plain");
    EXPECT_TRUE(got.wait(WatchKind::Create, test::write_file(dir.path() / "plain" / "after.txt", "x")));
}

// Not on Windows, where the tests run under wine: it keeps a removed folder
// until its last handle closes and ends no read on it.
#ifndef _WIN32
TEST(FileWatcher, AWatchedFolderThatIsRemovedIsReportedRemoved) {
    test::TempDir dir;
    Reports got;
    auto w = platform::make_file_watcher(got.handler());
    fs::create_directories(dir.path() / "gone");
    w->watch(dir.path() / "gone");
    fs::remove_all(dir.path() / "gone");
    EXPECT_TRUE(got.wait(WatchKind::Remove, dir.path() / "gone"));
    // It reports nothing more until it is watched again.
    EXPECT_TRUE(got.wait(WatchKind::Unwatched, dir.path() / "gone"));
}
#endif

}  // namespace

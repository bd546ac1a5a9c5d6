// The start-up update against the devservice's offer: the announcement box,
// the signed package replacing a copy of the program, and the program
// starting again and showing its window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "support/eventually.hpp"

using namespace korvo;
using namespace korvo::e2e;
namespace fs = std::filesystem;

namespace {

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The children of `pid` that have ended and were never reaped, by name.
std::vector<std::string> zombie_children(pid_t pid) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
        char state = line[close + 2];
        if (state == 'Z' && std::atoi(line.c_str() + close + 4) == pid)
            out.push_back(line.substr(open + 1, close - open - 1));
    }
    return out;
}

}  // namespace

TEST(Update, AnOfferedUpdateIsInstalledAndTheProgramStartsAgain) {
    Desktop d([](devservice::Options& o) {
        o.update_version = "1.0.1";
        o.update_package = test::program_path().string();
    });
    fs::path program = d.home() / "bin" / "korvo";
    fs::create_directories(program.parent_path());
    fs::copy_file(test::program_path(), program);
    fs::permissions(program, fs::perms::owner_all);
    ino_t before = inode_of(program);
    d.set_program(program);

    pid_t pid = d.start();
    // Closing the announcement by its close button starts the download all the same.
    bool closed = test::eventually([] { return close_window_titled("Actualizando Korvo"); }, 30s);
    ASSERT_TRUE(closed) << d.log();
    // The program started again (the same process) and, with nothing more on
    // offer, showed its window.
    bool shown = false;
    for (int i = 0; i < 60 && !shown; ++i)
        shown = d.wait_report("loaded:/login", "visible", 500ms) || d.wait_report("visibility:/login", "visible", 500ms);
    EXPECT_TRUE(shown) << d.log();
    EXPECT_TRUE(d.alive(pid));
    // The old image's web view helpers were ended and reaped before the restart.
    EXPECT_EQ(zombie_children(pid), std::vector<std::string>{});
    EXPECT_NE(inode_of(program), before) << "the program file was not replaced";
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_TRUE(test::read_file(program) == test::read_file(test::program_path()));
}

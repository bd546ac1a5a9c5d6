// The start-up update against the devservice's offer: the announcement box,
// the signed package replacing a copy of the program, and the program
// starting again and showing its window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "support/files.hpp"

using namespace korvo;
using namespace korvo::e2e;
namespace fs = std::filesystem;

namespace {

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(Update, AnOfferedUpdateIsInstalledAndTheProgramStartsAgain) {
    Desktop d([](devservice::Options& o) {
        o.update_version = "1.0.1";
        o.update_package = KORVO_BIN;
    });
    fs::path program = d.home() / "bin" / "korvo";
    fs::create_directories(program.parent_path());
    fs::copy_file(KORVO_BIN, program);
    fs::permissions(program, fs::perms::owner_all);
    ino_t before = inode_of(program);
    d.set_program(program);

    pid_t pid = d.start();
    // Closing the announcement by its close button starts the download all the same.
    bool closed = false;
    for (int i = 0; i < 300 && !closed; ++i) {
        closed = close_window_titled("Actualizando Korvo");
        if (!closed) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(closed) << d.log();
    // The program started again (the same process) and, with nothing more on
    // offer, showed its window.
    bool shown = false;
    for (int i = 0; i < 60 && !shown; ++i)
        shown = d.wait_report("loaded:/login", "visible", 500ms) || d.wait_report("visibility:/login", "visible", 500ms);
    EXPECT_TRUE(shown) << d.log();
    EXPECT_TRUE(d.alive(pid));
    EXPECT_NE(inode_of(program), before) << "the program file was not replaced";
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_TRUE(test::read_file(program) == test::read_file(KORVO_BIN));
}

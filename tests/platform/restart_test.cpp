// Starting the program again in place of this process (POSIX: a new image in
// the same process).
#ifndef _WIN32
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sys.hpp"
#include "support/child_run.hpp"
#include "support/files.hpp"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// Leaves two children behind, as the web views' helpers are: one that has
// ended (never reaped) and one that goes on; then restarts into `input`.
const bool restart_child = test::register_child("restart-with-children", [](const std::string& input) {
    if (::fork() == 0) ::_exit(0);
    if (::fork() == 0) {
        // Not on the output the parent reads to its end.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    base::sys::restart_program(input);
});

TEST(Restart, LeavesNoChildOfTheOldImageBehind) {
    fs::path dir = base::sys::make_temp_dir("korvo-restart-test-");
    // Counts the processes whose parent is this one, with shell built-ins only
    // (a program it started would count itself).
    fs::path script = test::write_file(dir / "count-children", R"(#!/bin/sh
n=0
for f in /proc/[0-9]*/stat; do
  read -r line < "$f" 2>/dev/null || continue
  set -- ${line##*) }
  [ "$2" = "$$" ] && n=$((n+1))
done
echo "children of the new image: $n"
)");
    fs::permissions(script, fs::perms::owner_all);
    auto end = test::run_child("restart-with-children", script.string());
    EXPECT_EQ(end.exit_code, 0) << end.output;
    EXPECT_NE(end.output.find("children of the new image: 0\n"), std::string::npos) << end.output;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvo
#endif

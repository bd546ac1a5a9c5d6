#pragma once
// Tests of code that ends the process (exit codes, a restart): the test
// program is started again as a child, runs one registered body and ends,
// and the test looks at its exit code and output. This works the same on
// every system, also under wine, where death tests cannot run; and the body
// gets what it needs (addresses, paths, keys) from the parent's test instead
// of setting up a fixture of its own.
#include <functional>
#include <string>
#include <vector>

namespace korvo::test {

// A body a child can run; `input` is the text the parent handed over. When
// it returns, the child ends with child_body_returned.
using ChildBody = std::function<void(const std::string& input)>;
constexpr int child_body_returned = 99;

// Registers `body` under `name` (at static initialisation: a namespace-scope
// `const bool x = register_child(...)`). A child started for `name` runs it
// before any test, once the test framework is set up.
bool register_child(const std::string& name, ChildBody body);

struct ChildEnd {
    int exit_code = -1;
    std::string output;  // what it wrote to its standard output and error
};

// Starts this test program again to run the body registered as `name` with
// `input`, waits for it to end, and answers how it ended. `environment`
// holds extra NAME=value settings for the child only.
ChildEnd run_child(const std::string& name, const std::string& input,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace korvo::test

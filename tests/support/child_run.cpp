#include "support/child_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.hpp"
#include "base/sys.hpp"
#include "support/os.hpp"

namespace korvo::test {

namespace {

const char* const name_variable = "KORVO_TEST_CHILD";
const char* const input_variable = "KORVO_TEST_CHILD_INPUT";

std::map<std::string, ChildBody>& bodies() {
    static std::map<std::string, ChildBody> all;
    return all;
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Runs the child's body once the test framework has started, before any
// test, and ends the process.
class ChildEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string name = env_text(name_variable);
        if (name.empty()) return;
        auto it = bodies().find(name);
        if (it == bodies().end()) {
            base::sys::write_stderr("no child body is registered as " + name + "\n");
            base::sys::exit_now(127);
        }
        it->second(env_text(input_variable));
        std::fflush(stdout);
        std::fflush(stderr);
        base::sys::exit_now(child_body_returned);
    }
};

}  // namespace

bool register_child(const std::string& name, ChildBody body) {
    if (bodies().empty()) ::testing::AddGlobalTestEnvironment(new ChildEnvironment);
    bodies()[name] = std::move(body);
    return true;
}

ChildEnd run_child(const std::string& name, const std::string& input,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
    // The child inherits this process's environment; what it alone gets is
    // set for the start and taken back at once.
    std::vector<std::pair<std::string, std::string>> settings{{name_variable, name}, {input_variable, input}};
    settings.insert(settings.end(), environment.begin(), environment.end());
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    for (const auto& [k, v] : settings) {
        const char* old = std::getenv(k.c_str());
        before.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        set_env(k, v);
    }
    std::string program = base::sys::utf8_text(platform::make_platform()->exe_path());
    // Only the current test is selected, so the child's framework has
    // something to set up and never runs a test of its own.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = info ? std::string(info->test_suite_name()) + "." + info->name() : "*";
    std::unique_ptr<ChildProcess> child;
    try {
        child = std::make_unique<ChildProcess>(std::vector<std::string>{program, "--gtest_filter=" + filter},
                                               true);
    } catch (...) {
        for (const auto& [k, v] : before) v ? set_env(k, *v) : unset_env(k);
        throw;
    }
    for (const auto& [k, v] : before) v ? set_env(k, *v) : unset_env(k);
    ChildEnd end;
    char buf[4096];
    for (std::size_t n; (n = child->read(buf, sizeof buf)) > 0;) end.output.append(buf, n);
    end.exit_code = child->wait();
    return end;
}

}  // namespace korvo::test

// The real program under the desktop session: a devservice page in the main
// window calls store commands through the page API; the admitted ones work on
// the real store file, the refused one answers the gate's text and runs not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "devservice/devservice.hpp"
#include "net/json.hpp"

extern char** environ;

namespace korvo {
namespace {

namespace fs = std::filesystem;

// The program, started with its own data and configuration folders and ended
// when the test is done.
class Program {
public:
    explicit Program(const fs::path& home) : log_(home / "korvo.log") {
        fs::create_directories(home / "data");
        fs::create_directories(home / "config");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string bin = KORVO_BIN;
        char* argv[] = {bin.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }
    ~Program() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }
    std::string log() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

TEST(AccessControlE2E, PageInTheMainWindowCallsAdmittedAndRefusedStoreCommands) {
    ASSERT_NE(::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop.sh";
    char tmpl[] = "/tmp/korvo-acl-e2e-XXXXXX";
    fs::path home = ::mkdtemp(tmpl);

    // The program is built against the devservice on its fixed port. Its main
    // window opens the login page; here that page leads to the access-control
    // page, which reports what its calls answered.
    devservice::DevService service;
    std::mutex m;
    std::condition_variable cv;
    std::optional<json> report;
    service.server().set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/login") return httplib::Server::HandlerResponse::Unhandled;
        res.set_redirect("/acl-check");
        return httplib::Server::HandlerResponse::Handled;
    });
    service.server().Post("/acl-check/report", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(m);
        report = json::parse(req.body, nullptr, false);
        cv.notify_all();
        res.status = 204;
    });
    service.start();

    std::optional<json> got;
    std::string log;
    {
        Program program(home);
        ASSERT_TRUE(program.started());
        std::unique_lock lk(m);
        cv.wait_for(lk, std::chrono::seconds(60), [&] { return report.has_value(); });
        got = report;
        lk.unlock();
        log = program.log();
    }
    service.stop();
    ASSERT_TRUE(got) << "the page reported nothing; the program said:\n" << log;

    json expected = json::array({
        {{"cmd", "plugin:store|load"}, {"ok", true}, {"value", 1}},
        {{"cmd", "plugin:store|set"}, {"ok", true}, {"value", nullptr}},
        {{"cmd", "plugin:store|save"}, {"ok", true}, {"value", nullptr}},
        {{"cmd", "plugin:store|clear"}, {"ok", false}, {"value", "Command plugin:store|clear not allowed by ACL"}},
        {{"cmd", "plugin:store|get"}, {"ok", true}, {"value", {"hola", true}}},
    });
    EXPECT_EQ(*got, expected) << log;

    std::ifstream in(home / "data" / "com.tavemi.korvo" / "acl-check.json");
    EXPECT_EQ(json::parse(in, nullptr, false), json({{"greeting", "hola"}}));

    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace korvo

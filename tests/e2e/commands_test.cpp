// The real program under a desktop session: the devservice's login page logs
// in, its file-store page lists the files and uploads one, all through the
// page bridge of a real WebKitGTK window.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "devservice/devservice.hpp"
#include "net/json.hpp"

extern char** environ;

using namespace korvo;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Plays the person at the window: fills and submits the forms, then reports
// what the pages showed to "/e2e/report".
const char* driver = R"JS(
<script>
(function () {
  const report = (what) => fetch('/e2e/report', { method: 'POST', body: JSON.stringify(what) });
  const wait = (test, then, tries = 200) => {
    if (test()) return then();
    if (tries === 0) return report({ page: location.pathname, timeout: true, out: document.getElementById('out')?.textContent });
    setTimeout(() => wait(test, then, tries - 1), 100);
  };
  window.addEventListener('load', () => {
    if (location.pathname === '/login') {
      document.querySelector('#login button[type=submit]').click();
    } else if (location.pathname === '/inicio') {
      location.href = '/archivos';
    } else if (location.pathname === '/archivos') {
      wait(() => document.body.dataset.listed !== undefined, () => {
        const listed = Number(document.body.dataset.listed);
        document.getElementById('local-path').value = '@UPLOAD@';
        document.querySelector('#upload button[type=submit]').click();
        wait(() => document.body.dataset.uploaded !== undefined, () =>
          report({ listed, uploaded: document.body.dataset.uploaded,
                   rows: document.querySelectorAll('#files tbody tr').length }));
      });
    }
  });
})();
</script>
)JS";

class CommandsDesktop : public ::testing::Test {
protected:
    fs::path tmp = fs::temp_directory_path() / ("korvo-e2e-" + std::to_string(std::random_device{}()));
    pid_t pid = -1;

    void SetUp() override { fs::create_directories(tmp); }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    void start_program() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("XDG_DATA_HOME=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
                v.rfind("XDG_CACHE_HOME=", 0) != 0)
                env.push_back(v);
        }
        for (const char* var : {"DATA", "CONFIG", "CACHE"})
            env.push_back(std::string("XDG_") + var + "_HOME=" + (tmp / var).string());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string bin = KORVO_BIN;
        char* argv[] = {bin.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = (tmp / "program.log").string();
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0);
    }
};

TEST_F(CommandsDesktop, LoginListAndUploadThroughTheBridge) {
    auto upload = tmp / "nota de prueba.txt";
    std::ofstream(upload) << "subida desde el escritorio\n";

    devservice::DevService service;  // the program's built-in address
    std::string pages = service.options().pages_dir;
    std::string script = driver;
    script.replace(script.find("@UPLOAD@"), 8, upload.string());
    service.server().set_pre_routing_handler([pages, script](const httplib::Request& req, httplib::Response& res) {
        static const std::map<std::string, std::string> files = {
            {"/login", "login.html"}, {"/inicio", "inicio.html"}, {"/archivos", "archivos.html"}};
        auto it = files.find(req.path);
        if (req.method != "GET" || it == files.end()) return httplib::Server::HandlerResponse::Unhandled;
        std::string html = read_text(pages + "/" + it->second);
        html.insert(html.rfind("</body>"), script);
        res.set_content(html, "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    std::mutex m;
    std::condition_variable cv;
    std::optional<json> reported;
    service.server().Post("/e2e/report", [&](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lk(m);
        reported = json::parse(req.body, nullptr, false);
        cv.notify_all();
    });
    service.start();
    start_program();

    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(90), [&] { return reported.has_value(); }))
        << "the pages reported nothing; the program said:\n" << read_text(tmp / "program.log");
    const json& r = *reported;
    ASSERT_FALSE(r.contains("timeout")) << r.dump();
    EXPECT_GE(r["listed"].get<int>(), 1) << r.dump();  // the service's sample files
    EXPECT_EQ(r["uploaded"], "nota de prueba.txt") << r.dump();
    EXPECT_EQ(r["rows"].get<int>(), r["listed"].get<int>() + 1) << r.dump();

    // The login token was kept in the token store.
    auto auth = json::parse(read_text(tmp / "DATA" / "com.tavemi.korvo" / "korvo-auth.json"), nullptr, false);
    ASSERT_TRUE(auth.is_object());
    EXPECT_TRUE(auth["token"].is_string());
    EXPECT_EQ(auth["user"]["email"], "demo@korvo.test");
}

}  // namespace

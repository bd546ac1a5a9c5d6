// A page that floods the program with hand-overs to a slow system opener
// and with dialogs: waiting for them holds no worker, a window has a bounded
// number of openers under way and one dialog at a time, and the program's
// own work (a tray action, the loopback endpoint's login question) is done
// meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "config/store_files.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/shell.hpp"
#include "framework/plugins/store.hpp"
#include "shell/loopback.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"
#include "support/platform_fixture.hpp"
#include "support/processes.hpp"
#include "support/raw_http.hpp"
#include "tray/tray_menu.hpp"

using namespace korvo;
namespace fs = std::filesystem;

namespace {

// The real platform, its opener included, with a desktop folder of the test's.
class DeskPlatform : public test::ForwardingPlatform {
public:
    fs::path desktop;
    fs::path desktop_dir() const override { return desktop; }
    void open_url_async(const std::string& url, std::function<void(std::optional<std::string>)> done) override {
        real_->open_url_async(url, std::move(done));
    }
};

std::size_t threads_now() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
}

std::size_t children_now() { return test::process_tree(::getpid()).size() - 1; }

template <class T>
bool ready(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

TEST(PageFlood, OpenersAndDialogsLeaveTheProgramItsOwnWork) {
    // An opener that lives until the test lets it go (or a minute has passed).
    test::TempDir bin, desk;
    const fs::path release = bin.path() / "release";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\nexec timeout 60 sh -c \"read line < '" << release.string()
                                           << "'\"\n";
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    test::set_env("PATH", bin.path().string() + ":" + path);
    struct PutBack {
        std::string path;
        ~PutBack() { test::set_env("PATH", path); }
    } put_back{path};
    auto platform = std::make_shared<DeskPlatform>();
    platform->desktop = desk.path();
    test::RunningApp running(test::RunningApp::Options{.platform = platform});
    auto main = running.main_window();
    main->navigate("http://127.0.0.1:29600/inicio");
    running.app->run_on_main([&] { tray::build_tray(running.app); });
    {
        auto auth = fw::open_store(*running.app, config::auth_store_file);
        auth->set("token", "t");
        auth->save();
    }
    int port = test::free_port();
    std::thread([app = running.app, port] { shell::run_loopback_endpoint(app, port); }).detach();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(test::eventually([&] { return test::raw_get(port, "/none", host).status != 0; }));
    running.backend->sync();
    const std::size_t threads_before = threads_now(), children_before = children_now();

    running.backend->hold_dialogs(true);
    std::vector<std::future<fw::headless::PageAnswer>> opens, dialogs;
    for (int i = 0; i < 3000; ++i)
        opens.push_back(main->call_async("plugin:shell|open", {{"path", "https://example.com/" + std::to_string(i)}}));
    for (int i = 0; i < 400; ++i)
        dialogs.push_back(main->call_async("plugin:dialog|message", {{"message", "aviso " + std::to_string(i)}}));
    running.backend->sync();

    // The program's own work answers at once: a tray action and the
    // endpoint's login question.
    running.backend->post([&] { running.backend->tray()->click("mod_correo"); });
    EXPECT_TRUE(test::eventually([&] { return running.backend->window("korvo_correo") != nullptr; }))
        << "the tray's module window waited behind the page";
    auto reply = test::raw_get(port, "/desktop-callback?token=q", host,
                               "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n");
    EXPECT_EQ(reply.status, 200);
    const std::string question = shell::browser_login_question().message;
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& d : running.backend->message_dialogs())
            if (d.message == question) return true;
        return false;
    })) << "the login question waited behind the page";

    // What is past a window's bounds is refused at once.
    std::size_t refused_opens = 0, refused_dialogs = 0;
    EXPECT_TRUE(test::eventually([&] {
        refused_opens = 0;
        for (auto& f : opens) refused_opens += ready(f);
        return refused_opens >= opens.size() - fw::max_openings_per_window;
    })) << refused_opens;
    EXPECT_TRUE(test::eventually([&] {
        refused_dialogs = 0;
        for (auto& f : dialogs) refused_dialogs += ready(f);
        return refused_dialogs == dialogs.size() - 1 - fw::max_waiting_dialogs_per_window;
    })) << refused_dialogs;
    EXPECT_EQ(opens.back().get().value,
              json("this window has 16 addresses on their way to the system's browser, the most at once; try again "
                   "once they have opened"));
    EXPECT_EQ(dialogs.back().get().value,
              json("this window has a dialog open and 8 waiting, the most it may have; try again once they have been "
                   "answered"));
    // One page dialog open, the openers bounded, no thread for any wait.
    std::size_t page_dialogs = 0;
    for (const auto& d : running.backend->message_dialogs()) page_dialogs += d.message.rfind("aviso ", 0) == 0;
    EXPECT_EQ(page_dialogs, 1u);
    EXPECT_LE(children_now(), children_before + 2 * fw::max_openings_per_window);  // each a shell and its child
    EXPECT_LT(threads_now(), threads_before + 40);

    // Let the openers end (a line each, and more than enough for any still
    // starting) and the person answer: every call has its answer.
    int w = ::open(release.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const std::string lines(4 * fw::max_openings_per_window, '\n');
    ASSERT_EQ(::write(w, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() { ::close(fd); }
    } close_at_end{w};
    running.backend->hold_dialogs(false);
    std::size_t opened = 0, answered = 0;
    for (auto& f : opens) {
        if (!f.valid()) continue;
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        opened += f.get().ok;
    }
    EXPECT_EQ(opened, static_cast<std::size_t>(fw::max_openings_per_window));
    for (auto& f : dialogs) {
        if (!f.valid()) continue;
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        answered += f.get().ok;
    }
    EXPECT_EQ(answered, 1 + fw::max_waiting_dialogs_per_window);
    page_dialogs = 0;
    for (const auto& d : running.backend->message_dialogs()) page_dialogs += d.message.rfind("aviso ", 0) == 0;
    EXPECT_EQ(page_dialogs, 1 + fw::max_waiting_dialogs_per_window);
}

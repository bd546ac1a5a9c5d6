#include "e2e/harness.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include "config/store_files.hpp"
#include "shell/shell.hpp"
#include "support/eventually.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace korvo::e2e {

namespace fs = std::filesystem;

namespace {

// Probes by connecting to the loopback port: a successful connect means something listens, and a
// refusal or a socket failure counts as free.
bool port_taken(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return taken;
}

// The program under test binds the client's fixed port and talks to the
// devservice on its built-in one. Beside a running client or demo (outside a
// network namespace of the tests' own) these tests cannot run: they are
// skipped, saying why, instead of failing on a port they do not own.
class FixedPorts : public ::testing::Environment {
public:
    void SetUp() override {
        std::string taken;
        for (int port : {shell::loopback_port, 29600})
            if (port_taken(port)) taken += (taken.empty() ? "" : ", ") + std::to_string(port);
        if (!taken.empty())
            GTEST_SKIP() << "port " << taken
                         << " is taken by a running Korvo client or demo service; the end-to-end tests are "
                            "skipped (scripts/test.sh runs them in a network namespace of their own where it may)";
    }
};
// Registration during static initialisation makes SetUp run before any test, and a skip raised
// there covers every test in the binary; gtest takes ownership of the environment.
[[maybe_unused]] const auto* const fixed_ports = ::testing::AddGlobalTestEnvironment(new FixedPorts);

}  // namespace

Desktop::Desktop(const std::function<void(devservice::Options&)>& configure) {
    std::random_device rd;
    home_ = fs::temp_directory_path() / ("korvo-e2e-" + std::to_string(rd()));
    fs::create_directories(home_);
    devservice::Options o;
    // configure runs after this default is set, so it can replace the pages folder, as tests do
    // with built_pages_dir.
    o.pages_dir = (test::source_dir() / "tests/e2e/pages").string();
    if (configure) configure(o);
    service_ = std::make_unique<devservice::DevService>(o);
    auto& srv = service_->server();
    // The "path" query parameter selects the script; an unknown path gets an empty body. The lock
    // is needed because handlers run on server threads while tests call set_script.
    srv.Get("/e2e/script", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(m_);
        auto it = scripts_.find(req.get_param_value("path"));
        res.set_content(it == scripts_.end() ? "" : it->second, "text/javascript");
    });
    srv.Get("/e2e/other", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><body><script src=\"/static/driver.js\"></script></body></html>",
                        "text/html");
    });
    // Both servers accept reports so foreign pages and frames can report too. A body that is not a
    // JSON object is ignored but still answered with "{}", and a missing name files the value
    // under "".
    for (httplib::Server* s : {&srv, &foreign_}) {
        s->Post("/e2e/report", [this](const httplib::Request& req, httplib::Response& res) {
            json j = json::parse(req.body, nullptr, false);
            if (j.is_object()) add_report(j.value("name", ""), j["value"]);
            res.set_content("{}", "application/json");
        });
    }
    foreign_.Get("/e2e/script", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(m_);
        auto it = scripts_.find(req.get_param_value("path"));
        res.set_content(it == scripts_.end() ? "" : it->second, "text/javascript");
    });
    foreign_.Get("/static/driver.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::read_file(test::source_dir() / "tests/e2e/pages/driver.js"), "text/javascript");
    });
    // Every lowercase path under /foreign/ gets the same page, which loads the driver script.
    foreign_.Get("/foreign/([a-z0-9-]+)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>elsewhere</title></head>"
                        "<body><p>elsewhere</p><script src=\"/static/driver.js\"></script></body></html>",
                        "text/html; charset=utf-8");
    });

    // The system's browser, as the program starts it: a stand-in that records
    // the address, so no test opens a real browser.
    fs::create_directories(home_ / "bin");
    // The script appends all its arguments as one line to home/opened. start puts home/bin first
    // on PATH, so the program finds this xdg-open first.
    std::ofstream(home_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (home_ / "opened").string()
                                             << "'\n";
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all);
}

// Polls until at least n lines exist or the wait ends, then returns the last read, possibly fewer
// than n; a missing file reads as no lines.
std::vector<std::string> Desktop::opened(std::size_t n, std::chrono::milliseconds wait) {
    std::vector<std::string> lines;
    test::eventually(
        [&] {
            lines.clear();
            std::ifstream in(home_ / "opened");
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines.size() >= n;
        },
        wait);
    return lines;
}

// Duplicate names are kept: report returns one matching value through find, while wait_report
// scans them all.
void Desktop::add_report(const std::string& name, const json& value) {
    std::lock_guard lk(m_);
    reports_.emplace(name, value);
    cv_.notify_all();
}

Desktop::~Desktop() {
    // Each child gets SIGTERM and up to one second to exit, then SIGKILL and a final non-blocking
    // reap.
    for (pid_t p : pids_) {
        ::kill(p, SIGTERM);
        int st;
        test::eventually([&] { return ::waitpid(p, &st, WNOHANG) != 0; }, 1s);
        ::kill(p, SIGKILL);
        ::waitpid(p, &st, WNOHANG);
    }
    // The servers run only after start, so they are stopped only then; the foreign thread is
    // joined after stop makes its listen return.
    if (serving_) {
        service_->stop();
        foreign_.stop();
        if (foreign_thread_.joinable()) foreign_thread_.join();
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(home_, ec);
}

namespace {
// What every page driver gets: report(name, value) posts to the test;
// wait(test, then, tries) polls every 100 ms, reporting `timeout_report`
// with the page and its output when the tries run out; log_in_and_open(page,
// then) submits the login form, skips the choice of a sync folder when it is
// asked for, goes from the start page to `page` and runs `then` there.
const char* page_driver_prelude = R"JS(
<script>
const report = (name, value) => fetch('/e2e/report', { method: 'POST', body: JSON.stringify({ name, value }) });
let timeout_report = 'result';
const wait = (test, then, tries = 200) => {
  if (test()) return then();
  if (tries === 0) return report(timeout_report, { page: location.pathname, timeout: true, out: document.getElementById('out')?.textContent });
  setTimeout(() => wait(test, then, tries - 1), 100);
};
const log_in_and_open = (page, then) => window.addEventListener('load', () => {
  if (location.pathname === '/login') document.querySelector('#login button[type=submit]').click();
  else if (location.pathname === '/carpeta') {
    document.getElementById('skip').click();
    wait(() => document.body.dataset.result, () => { location.href = page; });
  }
  else if (location.pathname === '/inicio') location.href = page;
  else if (location.pathname === page) then();
});
</script>
)JS";
}  // namespace

// The handler serves only GET requests for the listed paths, reading the built page file; every
// other request falls through to the normal routes. For example, {"/login", "login.html"} makes
// GET /login read dir/login.html. The handler captures its arguments by value and replaces any
// earlier pre-routing handler.
void Desktop::drive_pages(const std::map<std::string, std::string>& pages, const std::string& script) {
    std::string dir = devservice::built_pages_dir();
    service_->server().set_pre_routing_handler(
        [dir, pages, script](const httplib::Request& req, httplib::Response& res) {
            auto it = pages.find(req.path);
            if (req.method != "GET" || it == pages.end()) return httplib::Server::HandlerResponse::Unhandled;
            std::string html = test::read_file(dir + "/" + it->second);
            // The prelude and script go before the last "</body>". In a file without one, rfind
            // yields npos and insert throws std::out_of_range.
            html.insert(html.rfind("</body>"), page_driver_prelude + script);
            res.set_content(html, "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        });
}

void Desktop::set_script(const std::string& path, const std::string& js) {
    std::lock_guard lk(m_);
    scripts_[path] = js;
}

pid_t Desktop::start(const std::vector<std::string>& args) {
    if (!serving_) {
        service_->start();
        // Binding here, before listening on a thread, makes a taken port throw from start instead
        // of failing inside the thread.
        if (!foreign_.bind_to_port("127.0.0.1", 29700)) throw std::runtime_error("the foreign site cannot serve");
        foreign_thread_ = std::thread([this] { foreign_.listen_after_bind(); });
        serving_ = true;
    }
    std::vector<std::string> argv = {program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        // Inherited XDG folders are dropped so the ones added below point into the home. Names set
        // through set_env are skipped so the test's values win, and a PATH given that way replaces
        // the inherited one without the bin prefix.
        if (s.rfind("XDG_DATA_HOME=", 0) == 0 || s.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
            s.rfind("XDG_CACHE_HOME=", 0) == 0)
            continue;
        if (env_.count(s.substr(0, s.find('=')))) continue;  // the test's own value comes below
        // For example, "PATH=/usr/bin" becomes "PATH=<home>/bin:/usr/bin".
        if (s.rfind("PATH=", 0) == 0) s = "PATH=" + (home_ / "bin").string() + ":" + s.substr(5);
        env.push_back(s);
    }
    env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    // The pointers refer into argv and env, which outlive posix_spawn; both arrays end in nullptr
    // as exec requires.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string logfile = (home_ / "program.log").string();
    // Stdout opens onto program.log and stderr duplicates it, so log() sees both; append mode
    // keeps the output of several starts.
    posix_spawn_file_actions_addopen(&fa, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so a[0] is used as given. A failed spawn returns -1, and
    // that value is never tracked.
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) pids_.push_back(pid);
    return pid;
}

std::optional<int> Desktop::wait_exit(pid_t pid, std::chrono::milliseconds wait) {
    std::optional<int> code;
    test::eventually(
        [&] {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) != pid) return false;
            std::erase(pids_, pid);
            // This follows the shell convention: SIGTERM, signal 15, gives 143. The reaped pid
            // leaves pids_ so the destructor does not signal it again.
            code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        wait);
    return code;
}

bool Desktop::alive(pid_t pid) {
    int st = 0;
    // waitpid returns 0 only while the child still runs. An exited child is reaped by this call
    // and reported as not alive, and a pid that is not a child gives -1, also false.
    return ::waitpid(pid, &st, WNOHANG) == 0;
}

std::optional<json> Desktop::report(const std::string& name, std::chrono::milliseconds wait) {
    std::unique_lock lk(m_);
    // The predicate form absorbs spurious wakeups and returns at once when the report already
    // arrived.
    if (!cv_.wait_for(lk, wait, [&] { return reports_.count(name) > 0; })) return std::nullopt;
    return reports_.find(name)->second;
}

std::size_t Desktop::report_count(const std::string& name) {
    std::lock_guard lk(m_);
    return reports_.count(name);
}

// Whole JSON values are compared: since the demo reports each request path as "request",
// wait_report("request", "/login") holds once that path was served.
bool Desktop::wait_report(const std::string& name, const json& value, std::chrono::milliseconds wait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, wait, [&] {
        auto [b, e] = reports_.equal_range(name);
        for (auto it = b; it != e; ++it)
            if (it->second == value) return true;
        return false;
    });
}

// Reads the whole log on each call; a missing file gives an empty string.
std::string Desktop::log() const {
    std::ifstream in(home_ / "program.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {
// Windows come and go while a test looks at them; a request about one that
// is gone is no fault of the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

Display* open_display() {
    // The static initialiser installs the handler once per process, before the first display
    // opens.
    static const bool handler_set = (XSetErrorHandler(ignore_x_error), true);
    (void)handler_set;
    return XOpenDisplay(nullptr);
}

// Depth-first search: a window's own name is checked before its children, the first match wins,
// and 0 means no match or a failed tree query.
unsigned long find_titled(Display* d, unsigned long w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = title == name;
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find_titled(d, kids[i], title);
    if (kids) XFree(kids);
    return found;
}

bool window_titled(const std::string& title) {
    Display* d = open_display();
    if (!d) return false;
    bool found = find_titled(d, DefaultRootWindow(d), title) != 0;
    XCloseDisplay(d);
    return found;
}

// Sends WM_DELETE_WINDOW as a window manager does for the close button. The result says whether
// the window was found, not whether it closed.
bool close_window_titled(const std::string& title) {
    Display* d = open_display();
    if (!d) return false;
    Window w = find_titled(d, DefaultRootWindow(d), title);
    if (w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &ev);
        XFlush(d);
    }
    XCloseDisplay(d);
    return w != 0;
}

// fx and fy are fractions of the window size: a 900-wide window with fx 0.5 is clicked at x 450.
// Only viewable windows count, and XSync pushes the fake press and release to the server before
// the display closes.
bool click_window_titled(const std::string& title, double fx, double fy) {
    Display* d = open_display();
    if (!d) return false;
    Window w = find_titled(d, DefaultRootWindow(d), title);
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    bool found = w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
                 XTranslateCoordinates(d, w, DefaultRootWindow(d), int(a.width * fx), int(a.height * fy), &x, &y, &child);
    if (found) {
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
    }
    XCloseDisplay(d);
    return found;
}

// Returns JSON null when the store file is missing or unparsable, is not an object, or has no
// "token".
json stored_token(Desktop& d) {
    std::ifstream in(d.home() / "data" / "com.tavemi.korvo" / config::auth_store_file);
    json j = json::parse(in, nullptr, false);
    return j.is_object() && j.contains("token") ? j["token"] : json();
}

}  // namespace korvo::e2e

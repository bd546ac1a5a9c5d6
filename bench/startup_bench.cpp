// Start-up figures of the client beside the floor (the least WebKitGTK
// program on the same page): a second start that hands over, the time from
// start to the main window's page being loaded, and the memory (PSS of every
// process of the program, the web-view processes included) when idle.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::mutex m;
std::condition_variable cv;
int loads = 0;

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int wait_for(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool wait_load(int before, std::chrono::seconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return loads > before; });
}

// The process and everything it started.
std::set<pid_t> tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> kids;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        pid_t p = atoi(e.path().filename().c_str());
        if (p <= 0) continue;
        std::ifstream in(e.path() / "stat");
        std::string s;
        std::getline(in, s);
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        kids[ppid].push_back(p);
    }
    std::set<pid_t> out{root};
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t k : kids[p])
            if (out.insert(k).second) todo.push_back(k);
    }
    return out;
}

long pss_kib(pid_t root) {
    long total = 0;
    for (pid_t p : tree(root)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Pss:", 0) == 0) total += atol(line.c_str() + 4);
    }
    return total;
}

void stop(pid_t pid) {
    for (pid_t p : tree(pid)) kill(p, SIGTERM);
    wait_for(pid);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double load_ms = 0;
    long pss = 0;
};

Figures measure(const std::vector<std::string>& argv) {
    int before;
    {
        std::lock_guard lk(m);
        before = loads;
    }
    auto t0 = Clock::now();
    pid_t pid = spawn(argv);
    Figures f;
    if (!wait_load(before, 60s)) {
        std::fprintf(stderr, "the page did not load: %s\n", argv[0].c_str());
        stop(pid);
        return f;
    }
    f.load_ms = ms(Clock::now() - t0);
    std::this_thread::sleep_for(3s);  // idle
    f.pss = pss_kib(pid);
    stop(pid);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_bench KORVO FLOOR [runs]\n");
        return 2;
    }
    std::string korvo = argv[1], floor = argv[2];
    int runs = argc > 3 ? atoi(argv[3]) : 5;

    // The page both programs open, on the client's built-in service address.
    httplib::Server server;
    const char* page =
        "<!doctype html><html><body><h1>Korvo</h1>"
        "<script>addEventListener('load',()=>fetch('/loaded'))</script></body></html>";
    for (auto path : {"/login", "/inicio", "/floor"})
        server.Get(path, [page](const httplib::Request&, httplib::Response& r) { r.set_content(page, "text/html"); });
    server.Get("/loaded", [](const httplib::Request&, httplib::Response& r) {
        {
            std::lock_guard lk(m);
            ++loads;
        }
        cv.notify_all();
        r.set_content("", "text/plain");
    });
    server.set_keep_alive_timeout(1);
    if (!server.bind_to_port("127.0.0.1", 29600)) {
        std::fprintf(stderr, "port 29600 is taken\n");
        return 1;
    }
    std::thread t([&] { server.listen_after_bind(); });

    std::vector<Figures> client, base;
    for (int i = 0; i < runs; ++i) {
        client.push_back(measure({korvo}));
        base.push_back(measure({floor, "http://127.0.0.1:29600/floor"}));
    }

    // A second start against a running instance, beside the floor's bare start.
    pid_t running = spawn({korvo});
    wait_load(0, 60s);
    std::this_thread::sleep_for(1s);
    std::vector<double> handover, floor_start;
    for (int i = 0; i < runs * 4; ++i) {
        auto t0 = Clock::now();
        int code = wait_for(spawn({korvo}));
        handover.push_back(code == 0 ? ms(Clock::now() - t0) : -1);
        t0 = Clock::now();
        wait_for(spawn({floor, "--exit"}));
        floor_start.push_back(ms(Clock::now() - t0));
    }
    stop(running);
    server.stop();
    t.join();

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::vector<double> cl, bl, cp, bp;
    for (auto& f : client) cl.push_back(f.load_ms), cp.push_back(f.pss / 1024.0);
    for (auto& f : base) bl.push_back(f.load_ms), bp.push_back(f.pss / 1024.0);
    std::printf("%-44s %12s %12s\n", "median of runs", "korvo", "floor");
    std::printf("%-44s %12.1f %12.1f\n", "second start handed over / bare start (ms)", median(handover), median(floor_start));
    std::printf("%-44s %12.1f %12.1f\n", "start to page loaded (ms)", median(cl), median(bl));
    std::printf("%-44s %12.1f %12.1f\n", "idle memory, PSS of all processes (MiB)", median(cp), median(bp));
    return 0;
}

// Start-up figures of the client beside their floors: a second start that
// hands over (beside a curl GET of the same loopback address), the time from
// start to the main window's page being loaded and the idle memory (PSS of
// every process of the program, the web-view processes included) beside the
// least WebKitGTK program on the same page, and what each module window adds
// (memory, and the time from the loopback request to its page loaded).
// Ends with one line per figure: "name value unit floor ratio".
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"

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

int wait_for(pid_t pid, long* peak_kib = nullptr) {
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    if (peak_kib) *peak_kib = ru.ru_maxrss;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool wait_load(int before, std::chrono::seconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return loads > before; });
}

// The process and everything it started.
std::set<pid_t> tree(pid_t root) {
    std::set<pid_t> out;
    for (const auto& p : korvo::test::process_tree(root)) out.insert(p.pid);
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
    for (auto path : {"/login", "/inicio", "/floor", "/mensajes", "/correo", "/calendario"})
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

    // A second start against a running instance, beside a curl GET of the
    // same address and the floor's bare start.
    int before;
    {
        std::lock_guard lk(m);
        before = loads;
    }
    pid_t running = spawn({korvo});
    wait_load(before, 60s);
    std::this_thread::sleep_for(1s);
    const std::string curl = "/usr/bin/curl", panel = "http://127.0.0.1:29513/show-panel";
    std::vector<double> handover, handover_peak, curl_get, curl_peak, floor_start;
    for (int i = 0; i < runs * 4; ++i) {
        long peak = 0;
        auto t0 = Clock::now();
        int code = wait_for(spawn({korvo}), &peak);
        handover.push_back(code == 0 ? ms(Clock::now() - t0) : -1);
        handover_peak.push_back(peak / 1024.0);
        t0 = Clock::now();
        wait_for(spawn({curl, "-s", "-o", "/dev/null", panel}), &peak);
        curl_get.push_back(ms(Clock::now() - t0));
        curl_peak.push_back(peak / 1024.0);
        t0 = Clock::now();
        wait_for(spawn({floor, "--exit"}));
        floor_start.push_back(ms(Clock::now() - t0));
    }

    // The module windows, opened one after another through the loopback
    // endpoint as the tray and a second start do.
    std::this_thread::sleep_for(2s);
    long main_pss = pss_kib(running);
    std::vector<std::pair<std::string, double>> module_open;
    std::vector<double> module_added;
    long last = main_pss;
    for (std::string name : {"mensajes", "correo", "calendario"}) {
        {
            std::lock_guard lk(m);
            before = loads;
        }
        auto t0 = Clock::now();
        httplib::Client c("127.0.0.1", 29513);
        auto r = c.Get("/open-module?name=" + name);
        bool loaded = r && r->status == 200 && wait_load(before, 60s);
        module_open.emplace_back(name, loaded ? ms(Clock::now() - t0) : -1);
        std::this_thread::sleep_for(3s);  // idle
        long now = pss_kib(running);
        module_added.push_back((now - last) / 1024.0);
        last = now;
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
    std::printf("%-48s %12s %12s\n", "median of runs", "korvo", "floor");
    std::printf("%-48s %12.1f %12.1f\n", "second start handed over / curl GET (ms)", median(handover), median(curl_get));
    std::printf("%-48s %12.1f %12.1f\n", "second start peak memory / curl GET (MiB)", median(handover_peak),
                median(curl_peak));
    std::printf("%-48s %12s %12.1f\n", "bare start of the floor program (ms)", "", median(floor_start));
    std::printf("%-48s %12.1f %12.1f\n", "start to page loaded (ms)", median(cl), median(bl));
    std::printf("%-48s %12.1f %12.1f\n", "idle memory, PSS of all processes (MiB)", median(cp), median(bp));
    std::printf("%-48s %12.1f\n", "main window idle, instance of the module run (MiB)", main_pss / 1024.0);
    for (size_t i = 0; i < module_open.size(); ++i) {
        std::printf("%-48s %12.1f\n", ("module window " + module_open[i].first + " adds (MiB)").c_str(), module_added[i]);
        std::printf("%-48s %12.1f\n", ("loopback request to " + module_open[i].first + " loaded (ms)").c_str(),
                    module_open[i].second);
    }

    // One line per figure, for comparing runs: name value unit floor ratio
    // ("-" where a figure has no floor).
    auto line = [](const std::string& name, double value, const char* unit, double floor_value) {
        if (floor_value > 0)
            std::printf("%s %.1f %s %.1f %.2f\n", name.c_str(), value, unit, floor_value, value / floor_value);
        else
            std::printf("%s %.1f %s - -\n", name.c_str(), value, unit);
    };
    std::printf("\n");
    line("startup.handover_ms", median(handover), "ms", median(curl_get));
    line("startup.handover_peak_mib", median(handover_peak), "MiB", median(curl_peak));
    line("startup.page_loaded_ms", median(cl), "ms", median(bl));
    line("startup.idle_pss_mib", median(cp), "MiB", median(bp));
    for (size_t i = 0; i < module_open.size(); ++i) {
        line("startup.module_" + module_open[i].first + "_added_mib", module_added[i], "MiB", 0);
        line("startup.module_" + module_open[i].first + "_open_ms", module_open[i].second, "ms", 0);
    }
    return 0;
}

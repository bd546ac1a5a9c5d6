// Start-up figures of the client beside their floors: a second start that
// hands over (beside a curl GET of the same loopback address), the time from
// start to the main window's page being loaded and the idle memory (PSS of
// every process of the program, the web-view processes included) beside the
// least WebKitGTK program on the same page, and what each module window adds
// (memory, and the time from the loopback request to its page loaded).
// Client and floor run in pairs, the floor first in every second pair; each
// pair gives one ratio by wall clock and one by processor time (every
// process of the program), and the figures are the pairs' medians with their
// spread. Neither starts the accessibility bus (NO_AT_BRIDGE, GTK_A11Y), so
// the memory is the programs' own. bench/startup.sh pins the run to cores.
// Ends with one line per figure: "name value unit floor ratio".
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sched.h>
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

#include "harness.hpp"
#include "process_memory.hpp"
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

int wait_for(pid_t pid, long* peak_kib = nullptr, double* cpu_ms = nullptr) {
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    if (peak_kib) *peak_kib = ru.ru_maxrss;
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    if (cpu_ms) *cpu_ms = 1000 * (s(ru.ru_utime) + s(ru.ru_stime));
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

// Processor seconds of the process and everything it started, so far.
double tree_cpu_s(pid_t root) {
    double total = 0;
    for (const auto& p : korvo::test::process_tree(root)) total += p.cpu_seconds;
    return total;
}

struct Figures {
    double load_ms = 0;
    double cpu_ms = 0;  // of every process of the program, by the page's load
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
    f.cpu_ms = 1000 * tree_cpu_s(pid);
    std::this_thread::sleep_for(3s);  // idle
    f.pss = pss_kib(pid);
    stop(pid);
    return f;
}

}  // namespace

// A short run that exits: its wall time, processor time and peak memory.
struct Run {
    double wall_ms = -1, cpu_ms = 0, peak_mib = 0;
};
// Its peak is its own (run_measured), not counting this process's pages.
Run run_to_exit(const std::vector<std::string>& argv) {
    Run r;
    auto t0 = Clock::now();
    auto m = korvo::bench::run_measured(argv);
    if (m.code == 0) r.wall_ms = ms(Clock::now() - t0);
    r.cpu_ms = 1000 * m.cpu_s;
    r.peak_mib = m.peak_kib / 1024.0;
    return r;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_bench KORVO FLOOR [runs]\n");
        return 2;
    }
    std::string korvo = argv[1], floor = argv[2];
    int runs = argc > 3 ? atoi(argv[3]) : 5;
    // For both programs alike: no accessibility bus, whatever the desktop offers.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);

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

    using korvo::bench::median;
    using korvo::bench::spread;
    auto start = korvo::bench::run_pairs<Figures>(
        runs, [&](int) { return measure({korvo}); },
        [&](int) { return measure({floor, "http://127.0.0.1:29600/floor"}); });

    // A second start against a running instance, beside a curl GET of the
    // same address (paired, the order alternated), and the floor's bare start.
    int before;
    {
        std::lock_guard lk(m);
        before = loads;
    }
    pid_t running = spawn({korvo});
    wait_load(before, 60s);
    std::this_thread::sleep_for(1s);
    const std::string curl = "/usr/bin/curl", panel = "http://127.0.0.1:29513/show-panel";
    auto handover = korvo::bench::run_pairs<Run>(
        runs * 4, [&](int) { return run_to_exit({korvo}); },
        [&](int) { return run_to_exit({curl, "-s", "-o", "/dev/null", panel}); });
    std::vector<double> floor_start;
    for (int i = 0; i < runs * 4; ++i) floor_start.push_back(run_to_exit({floor, "--exit"}).wall_ms);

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

    // name value unit floor ratio (medians; the ratio is the pairs' median),
    // then the ratio's spread over the pairs.
    std::vector<std::string> lines;
    auto paired_line = [&](const std::string& name, const auto& pairs, auto figure, const char* unit) {
        auto ratios = korvo::bench::pair_ratios(pairs, figure);
        lines.push_back(std::string(name) + " " + fmt::format("{:.1f} {} {:.1f} {:.2f}", korvo::bench::median_of(pairs.client, figure),
                                                              unit, korvo::bench::median_of(pairs.floor, figure), median(ratios)));
        lines.push_back(name + "_ratio_spread " + spread(ratios) + " x - -");
    };
    auto load = [](const Figures& f) { return f.load_ms; };
    auto load_cpu = [](const Figures& f) { return f.cpu_ms; };
    auto pss = [](const Figures& f) { return f.pss / 1024.0; };
    auto wall = [](const Run& r) { return r.wall_ms; };
    auto cpu = [](const Run& r) { return r.cpu_ms; };
    auto peak = [](const Run& r) { return r.peak_mib; };
    paired_line("startup.handover_ms", handover, wall, "ms");
    paired_line("startup.handover_cpu_ms", handover, cpu, "ms");
    paired_line("startup.handover_peak_mib", handover, peak, "MiB");
    paired_line("startup.page_loaded_ms", start, load, "ms");
    paired_line("startup.page_loaded_cpu_ms", start, load_cpu, "ms");
    paired_line("startup.idle_pss_mib", start, pss, "MiB");

    cpu_set_t cpus;
    int ncpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("%d pairs (%d for the second start), the floor first in every second one; on %d cores of %ld\n", runs,
                runs * 4, ncpu, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-48s %12s %12s %14s\n", "medians of the pairs", "korvo", "floor", "ratio (spread)");
    auto row = [&](const char* what, const auto& pairs, auto figure) {
        auto ratios = korvo::bench::pair_ratios(pairs, figure);
        std::printf("%-48s %12.1f %12.1f %6.2f (%s)\n", what, korvo::bench::median_of(pairs.client, figure),
                    korvo::bench::median_of(pairs.floor, figure), median(ratios), spread(ratios).c_str());
    };
    row("second start handed over / curl GET (ms)", handover, wall);
    row("  processor time (ms)", handover, cpu);
    row("  peak memory (MiB)", handover, peak);
    row("start to page loaded (ms)", start, load);
    row("  processor time by then, all processes (ms)", start, load_cpu);
    row("idle memory, PSS of all processes (MiB)", start, pss);
    std::printf("%-48s %12s %12.1f\n", "bare start of the floor program (ms)", "", median(floor_start));
    std::printf("%-48s %12.1f\n", "main window idle, instance of the module run (MiB)", main_pss / 1024.0);
    for (size_t i = 0; i < module_open.size(); ++i) {
        std::printf("%-48s %12.1f\n", ("module window " + module_open[i].first + " adds (MiB)").c_str(), module_added[i]);
        std::printf("%-48s %12.1f\n", ("loopback request to " + module_open[i].first + " loaded (ms)").c_str(),
                    module_open[i].second);
    }
    std::printf("  ratio: the client's figure over the floor's, per pair (below 1: the client needs less)\n");

    // One line per figure, for comparing runs ("-" where a figure has no floor).
    std::printf("\n");
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    for (size_t i = 0; i < module_open.size(); ++i) {
        std::printf("startup.module_%s_added_mib %.1f MiB - -\n", module_open[i].first.c_str(), module_added[i]);
        std::printf("startup.module_%s_open_ms %.1f ms - -\n", module_open[i].first.c_str(), module_open[i].second);
    }
    return 0;
}

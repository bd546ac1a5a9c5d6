// Folder-sync benchmark: one pass of the periodic sync over a tree of many
// small files and over one large file, against the devservice on loopback
// and s3rver, side by side with its floor: a libcurl program that does
// exactly the same three requests per file (upload request, PUT,
// confirmation), one file after another, keeping one connection alive per
// host. Each pass runs in a process of its own, started afresh: the client
// as the program runs its periodic pass (its app on the real platform with
// headless windows, then the sync road), the floor as a plain libcurl program;
// their wall and processor time are their own. The two run in pairs over
// several rounds, the order alternated, and each figure is the pairs'
// median with the spread. A plain curl command loop (three processes per
// file) runs over a few hundred files as a second reference. Prints
// figures; run by hand (bench/sync.sh).
#include <httplib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "config/store_files.hpp"
#include "curl_floor.hpp"
#include "harness.hpp"
#include "process_memory.hpp"
#include "devservice/devservice.hpp"
#include "framework/plugins/store.hpp"
#include "shell/sync_loop.hpp"
#include "support/app_fixture.hpp"
#include "support/paths.hpp"
#include "support/processes.hpp"
#include "support/s3rver.hpp"
#include "sync/log.hpp"
#include "sync/walk.hpp"

using namespace korvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::reset_peak_rss;
using bench::status_kib;

struct Figures {
    std::string who;
    std::size_t files = 0;   // confirmed uploads
    double seconds = 0;      // the pass's wall time
    double cpu = 0;          // the pass's processor time (user + system, every thread)
    std::uint64_t bytes = 0;  // bytes put into the store
    long peak_kib = 0;
    std::string note;
    long before_kib = -1;  // the process's RSS when the pass began
    long connections = -1;  // new connections the servers saw during the pass; -1: not counted
};

double cpu_now() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

json to_json(const Figures& f) {
    return {{"files", f.files}, {"seconds", f.seconds}, {"cpu", f.cpu}, {"peak_kib", f.peak_kib},
            {"before_kib", f.before_kib}, {"note", f.note}};
}

void print(const std::string& title, const std::vector<Figures>& rows) {
    std::printf("\n%s\n", title.c_str());
    std::printf("  %-30s %7s %9s %9s %10s %10s %10s %9s %9s  %s\n", "", "files", "seconds", "CPU s", "files/s", "MiB/s",
                "conn/file", "RSS bef.", "peak MiB", "");
    for (const auto& r : rows) {
        double mib = static_cast<double>(r.bytes) / (1024.0 * 1024.0);
        std::string before = r.before_kib < 0 ? "-" : fmt::format("{:.1f}", r.before_kib / 1024.0);
        std::string conns = r.connections < 0 || r.files == 0 ? "-" : fmt::format("{:.4f}", double(r.connections) / r.files);
        std::string peak = r.peak_kib < 0 ? "-" : fmt::format("{:.1f}", r.peak_kib / 1024.0);
        std::printf("  %-30s %7zu %9.2f %9.2f %10.1f %10.1f %10s %9s %9s  %s\n", r.who.c_str(), r.files, r.seconds, r.cpu,
                    r.seconds > 0 ? r.files / r.seconds : 0.0, r.seconds > 0 ? mib / r.seconds : 0.0, conns.c_str(),
                    before.c_str(), peak.c_str(), r.note.c_str());
    }
    std::fflush(stdout);
}

// ---- The passes, each run in a process of its own (`bench_sync --pass ...`).

// The client: the program's app (commands, state, stores) on the real
// platform with the headless windows, a token and the sync folder in its
// stores, then the periodic pass as its loop runs it. `times` passes in turn
// with one upload cache, as the loop keeps it; one line of figures each.
int client_pass(const std::string& base_url, const fs::path& root, int times) {
    test::RunningApp::Options o;
    o.service_base_url = base_url;
    test::RunningApp running(o);
    fw::open_store(*running.app, config::auth_store_file)->set("token", json("bench-token"));
    fw::open_store(*running.app, config::sync_store_file)->set("sync_folder", json(root.string()));
    std::atomic<std::size_t> uploaded{0}, skipped{0}, other{0};
    sync::set_line_sink([&](const std::string& l) {
        if (l.rfind("UPLOADED", 0) == 0) ++uploaded;
        else if (l.rfind("SKIP", 0) == 0) ++skipped;
        else if (l.rfind("UPLOADING", 0) != 0 && l.rfind("SYNC LOOP", 0) != 0 && l.rfind("ARCHIVOS", 0) != 0) {
            if (other++ < 5) std::fprintf(stderr, "  %s\n", l.c_str());
        }
    });
    sync::UploadCache cache;
    sync::UploadSettings settings;
    settings.cache = &cache;
    for (int i = 0; i < times; ++i) {
        uploaded = skipped = other = 0;
        Figures f;
        f.before_kib = status_kib("VmRSS:");
        reset_peak_rss();
        double c0 = cpu_now();
        auto t0 = Clock::now();
        shell::run_sync_pass(running.app, settings);
        f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        f.cpu = cpu_now() - c0;
        f.peak_kib = status_kib("VmHWM:");
        f.files = uploaded + skipped;
        if (skipped) f.note = std::to_string(skipped.load()) + " skipped as cached";
        if (other) f.note += (f.note.empty() ? "" : "; ") + std::to_string(other.load()) + " refused";
        std::printf("%s\n", to_json(f).dump().c_str());
        std::fflush(stdout);
    }
    sync::set_line_sink(nullptr);
    return 0;
}

// The floor (curl_floor.hpp), one file after another; each file's folder is
// its directory's path below the root, cut from the walk's own path.
int floor_pass(const std::string& base_url, const fs::path& root, const std::string& computer) {
    Figures f;
    f.before_kib = status_kib("VmRSS:");
    reset_peak_rss();
    double c0 = cpu_now();
    auto t0 = Clock::now();
    bench::ThreeStepUpload curl(base_url, "bench-token");
    curl.create_folder(computer);
    const std::string& top = root.native();
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string& file = e.path().native();
        const std::size_t slash = file.rfind('/');
        std::string folder = slash > top.size() ? computer + file.substr(top.size(), slash - top.size()) : computer;
        if (curl.upload(e.path(), folder, e.file_size())) ++f.files;
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = cpu_now() - c0;
    f.peak_kib = status_kib("VmHWM:");
    f.note = fmt::format("request {:.0f}%, PUT {:.0f}%, confirm {:.0f}% of its time", 100 * curl.request_s / f.seconds,
                         100 * curl.put_s / f.seconds, 100 * curl.confirm_s / f.seconds);
    std::printf("%s\n", to_json(f).dump().c_str());
    return 0;
}

// Runs this program with `args` and answers the lines of figures it prints.
std::vector<Figures> run_child(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // KORVO_BENCH_PASS_WRAPPER: a command (words split at blanks) the
        // pass runs under, e.g. "valgrind --tool=callgrind" to count its
        // instructions.
        std::vector<std::string> words;
        if (const char* w = std::getenv("KORVO_BENCH_PASS_WRAPPER"))
            for (std::string_view rest = w; !rest.empty();) {
                auto end = rest.find(' ');
                if (end != 0) words.emplace_back(rest.substr(0, end));
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        words.push_back(words.empty() ? "bench_sync" : self);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : words) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (words.size() > args.size() + 1)
            ::execvp(argv[0], argv.data());
        else
            ::execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a pass's process failed: " + args[1]);
    std::vector<Figures> rows;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        json j = json::parse(text.substr(start, nl - start), nullptr, false);
        if (!j.is_object()) continue;
        Figures f;
        f.files = j.value("files", std::size_t{0});
        f.seconds = j.value("seconds", 0.0);
        f.cpu = j.value("cpu", 0.0);
        f.peak_kib = j.value("peak_kib", 0L);
        f.before_kib = j.value("before_kib", -1L);
        f.note = j.value("note", std::string());
        rows.push_back(f);
    }
    if (rows.empty()) throw std::runtime_error("a pass's process printed no figures: " + args[1]);
    return rows;
}

// Counts the connections a server's requests came on: one remote port each.
struct ConnectionCount {
    std::mutex m;
    std::set<int> ports;
    void attach(httplib::Server& server) {
        server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lk(m);
            ports.insert(req.remote_port);
        });
    }
    void reset() {
        std::lock_guard lk(m);
        ports.clear();
    }
    long count() {
        std::lock_guard lk(m);
        return static_cast<long>(ports.size());
    }
};

// A store that takes every PUT and keeps nothing: with it, the storage peer is
// out of the way and what remains is the client's own cost and the service's.
// Like the devservice, it keeps a connection for as many requests as the
// client sends on it.
struct PutSink {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    ConnectionCount connections;
    std::atomic<std::uint64_t> last_put_bytes{0};  // the length of the last PUT's body
    PutSink() {
        server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
        server.set_keep_alive_timeout(1);
        server.Put(R"(/.*)", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
            std::uint64_t n = 0;
            read([&](const char*, std::size_t len) {
                n += len;
                return true;
            });
            last_put_bytes = n;
            res.status = 200;
        });
        connections.attach(server);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~PutSink() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/korvo"; }
};

// A service (and its store) the passes' processes talk to.
struct Service {
    devservice::DevService dev;
    ConnectionCount connections;
    PutSink* sink = nullptr;

    static devservice::Options dev_options(const std::string& storage) {
        devservice::Options o;
        o.port = 0;
        o.storage_url = storage;
        return o;
    }
    Service(const std::string& storage, PutSink* sink) : dev(dev_options(storage)), sink(sink) {
        connections.attach(dev.server());
        dev.start();
    }

    // Runs one pass's process; its figures, with the connections counted
    // while it ran.
    std::vector<Figures> pass(const std::vector<std::string>& args, const std::string& who, std::uint64_t bytes) {
        connections.reset();
        if (sink) sink->connections.reset();
        auto rows = run_child(args);
        // Only the first pass of a process is counted: a second one reuses
        // the connections the first left.
        rows.front().connections = sink ? connections.count() + sink->connections.count() : -1;
        for (auto& r : rows) {
            r.who = who;
            r.bytes = r.files ? bytes : 0;
        }
        return rows;
    }
    Figures client(const fs::path& root, std::uint64_t bytes) {
        return pass({"--pass", "client", dev.base_url(), root.string()}, "korvo", bytes).front();
    }
    Figures floor(const fs::path& root, std::uint64_t bytes) {
        return pass({"--pass", "floor", dev.base_url(), root.string(), "PC - floor"}, "libcurl floor", bytes).front();
    }

    Figures curl_loop(const fs::path& root, std::uint64_t bytes, const std::string& computer) {
        std::string script = (test::source_dir() / "bench/sync_curl.sh").string();
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        auto t0 = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::string base = dev.base_url(), folder = root.string();
            ::execl("/bin/bash", "bash", script.c_str(), base.c_str(), "bench-token", folder.c_str(), computer.c_str(),
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::size_t n = text.empty() ? 0 : std::stoul(text);
        Figures f;
        f.who = "curl loop";
        f.files = n;
        f.seconds = secs;
        f.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        f.bytes = n ? bytes : 0;
        // Not measured: a forked child's peak, as the system reports it,
        // counts this process's pages from before its exec.
        f.peak_kib = -1;
        f.note = "CPU of bash and its curl processes";
        return f;
    }
};

// The CPU seconds used so far by the s3rver processes (node) this process
// started: beside a pass's wall time, how busy the store was.
double store_cpu_seconds() {
    double total = 0;
    for (const auto& p : test::process_tree(::getpid()))
        if (p.name == "node") total += p.cpu_seconds;
    return total;
}

double files_per_s(const Figures& f) { return f.seconds > 0 ? f.files / f.seconds : 0.0; }
double mib_per_s(const Figures& f) { return f.seconds > 0 ? f.bytes / (1024.0 * 1024.0) / f.seconds : 0.0; }
double cpu_per_file_ms(const Figures& f) { return f.files ? 1000 * f.cpu / f.files : 0.0; }
double conns_per_file(const Figures& f) { return f.connections >= 0 && f.files ? double(f.connections) / f.files : 0.0; }

void write_pattern(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::string chunk(std::min<std::uint64_t>(size, 8 << 20), '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::uint64_t left = size; left > 0;) {
        auto n = std::min<std::uint64_t>(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--pass") {
        // A pass's own process (run_child above).
        std::string kind = argv[2];
        try {
            if (kind == "client") return client_pass(argv[3], argv[4], argc >= 6 ? std::stoi(argv[5]) : 1);
            if (kind == "floor" && argc >= 6) return floor_pass(argv[3], argv[4], argv[5]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_sync pass: %s\n", e.what());
            return 1;
        }
        return 2;
    }
    std::size_t files = 10000;
    std::uint64_t small_size = 1024, big_size = 1ull << 30;
    std::string only;  // one part: "small", "big" or "fast"; all when empty
    int rounds = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--files") files = std::stoul(argv[i + 1]);
        else if (a == "--only") only = argv[i + 1];
        else if (a == "--small-size") small_size = std::stoull(argv[i + 1]);
        else if (a == "--big-size") big_size = std::stoull(argv[i + 1]);
        else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
        else {
            std::fprintf(stderr,
                         "usage: bench_sync [--files N] [--small-size BYTES] [--big-size BYTES] [--only small|big|fast] "
                         "[--rounds N]\n");
            return 2;
        }
    }
    auto want = [&](const char* part) { return only.empty() || only == part; };
    if (!want("small") && !want("big") && !want("fast")) {
        std::fprintf(stderr, "bench_sync: --only takes small, big or fast\n");
        return 2;
    }
    try {
        test::S3rver s3{"korvo"};
        Service stored(s3.bucket_url(), nullptr);
        test::TempDir work;
        const fs::path small = work.path() / "small", big = work.path() / "big";
        std::printf("folder-sync benchmark: %zu files of %llu bytes, one file of %llu bytes; loopback devservice + s3rver\n",
                    files, static_cast<unsigned long long>(small_size), static_cast<unsigned long long>(big_size));
        cpu_set_t cpus;
        if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
            std::printf("on %d cores (of %ld); every pass runs in a process of its own\n", CPU_COUNT(&cpus),
                        ::sysconf(_SC_NPROCESSORS_ONLN));
        for (std::size_t i = 0; i < files && (want("small") || want("fast")); ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "d%03zu/f%05zu.bin", i % 100, i);
            write_pattern(small / name, small_size);
        }
        if (want("big")) write_pattern(big / "big.bin", big_size);

        // The curl command loop is slow (three processes per file): it runs
        // over a few hundred of the files only.
        const fs::path few = work.path() / "few";
        std::size_t few_files = std::min<std::size_t>(files, 500);
        for (std::size_t i = 0; i < few_files && want("small"); ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "d%03zu/f%05zu.bin", i % 100, i);
            write_pattern(few / name, small_size);
        }

        std::vector<std::string> lines;
        // The client and its floor run `rounds` times each on the same
        // service and store, taking turns at going first.
        auto paired = [&](const std::function<Figures()>& client, const std::function<Figures()>& floor) {
            auto p = bench::run_pairs<Figures>(
                rounds, [&](int) { return client(); }, [&](int) { return floor(); });
            for (int i = 0; i < rounds; ++i) {
                std::string tag = fmt::format(" ({}{})", i + 1, bench::floor_first(i) ? ", floor first" : "");
                p.client[i].who += tag;
                p.floor[i].who += tag;
                if (p.client[i].files != p.floor[i].files)
                    std::fprintf(stderr, "round %d: the client confirmed %zu files, the floor %zu\n", i + 1,
                                 p.client[i].files, p.floor[i].files);
            }
            return p;
        };
        auto rows_of = [](const bench::Pairs<Figures>& p) {
            std::vector<Figures> out;
            for (std::size_t i = 0; i < p.client.size(); ++i) {
                out.push_back(p.client[i]);
                out.push_back(p.floor[i]);
            }
            return out;
        };
        // name value unit floor ratio, then the ratio's spread over the pairs.
        auto figure_line = [&](const std::string& name, const bench::Pairs<Figures>& p, double (*figure)(const Figures&),
                               const char* unit) {
            auto ratios = bench::pair_ratios(p, figure);
            auto num = [](double v) {
                return v >= 100 ? fmt::format("{:.1f}", v) : v >= 0.1 || v == 0 ? fmt::format("{:.3f}", v) : fmt::format("{:.5f}", v);
            };
            lines.push_back(fmt::format("{} {} {} {} {:.2f}", name, num(bench::median_of(p.client, figure)), unit,
                                        num(bench::median_of(p.floor, figure)), bench::median(ratios)));
            lines.push_back(fmt::format("{}_ratio_spread {} x - -", name, bench::spread(ratios)));
        };
        const std::string rounds_note = fmt::format("{} rounds, client and floor paired, taking turns at going first", rounds);
        if (want("small")) {
            double store0 = store_cpu_seconds();
            auto p = paired([&] { return stored.client(small, files * small_size); },
                            [&] { return stored.floor(small, files * small_size); });
            double store_share = 0, wall = 0;
            for (int i = 0; i < rounds; ++i) wall += p.client[i].seconds + p.floor[i].seconds;
            if (wall > 0) store_share = (store_cpu_seconds() - store0) / wall;
            auto rows = rows_of(p);
            auto both = stored.pass({"--pass", "client", stored.dev.base_url(), small.string(), "2"}, "korvo", files * small_size);
            both.back().who = "korvo, second pass, all cached";
            both.back().bytes = 0;
            rows.push_back(both.back());
            Figures loop = stored.curl_loop(few, few_files * small_size, "PC - curl");
            rows.push_back(loop);
            print(std::to_string(files) + " small files into s3rver (" + rounds_note + "; curl loop: " +
                      std::to_string(few_files) + " files; s3rver busy " + fmt::format("{:.0f}%", 100 * store_share) +
                      " of the passes' time)",
                  rows);
            figure_line("sync.small_files_per_s", p, files_per_s, "files/s");
            figure_line("sync.small_cpu_ms_per_file", p, cpu_per_file_ms, "ms");
            lines.push_back(fmt::format("sync.small_cached_files_per_s {:.1f} files/s - -", files_per_s(both.back())));
            lines.push_back(fmt::format("sync.small_peak_mib {:.1f} MiB {:.1f} -", bench::median_of(p.client, [](const Figures& f) { return f.peak_kib / 1024.0; }),
                                        bench::median_of(p.floor, [](const Figures& f) { return f.peak_kib / 1024.0; })));
            lines.push_back(fmt::format("sync.curl_loop_files_per_s {:.1f} files/s - -", files_per_s(loop)));
        }
        // The large file goes into a store that keeps nothing, as the fast
        // part's files do: written to disk by s3rver, the figure would be the
        // store's.
        std::unique_ptr<PutSink> sink;
        std::unique_ptr<Service> fast;
        if (want("big") || want("fast")) {
            sink = std::make_unique<PutSink>();
            fast = std::make_unique<Service>(sink->url(), sink.get());
        }
        if (want("big")) {
            auto p = paired([&] { return fast->client(big, big_size); }, [&] { return fast->floor(big, big_size); });
            auto rows = rows_of(p);
            std::vector<double> curl_rates;
            for (int round = 0; round < std::min(rounds, 3); ++round) {
                rows.push_back(fast->curl_loop(big, big_size, "PC - curl"));
                curl_rates.push_back(mib_per_s(rows.back()));
            }
            print("one file of " + std::to_string(big_size >> 20) + " MiB into a store that keeps nothing (" + rounds_note +
                      ")",
                  rows);
            figure_line("sync.big_mib_per_s", p, mib_per_s, "MiB/s");
            figure_line("sync.big_cpu_s", p, [](const Figures& f) { return f.cpu; }, "s");
            const Figures& first = p.client.front();
            lines.push_back(fmt::format("sync.big_peak_mib {:.1f} MiB - -", first.peak_kib / 1024.0));
            // What the pass added to the process's peak: flat whatever the size.
            lines.push_back(fmt::format("sync.big_peak_added_mib {:.1f} MiB - -", (first.peak_kib - first.before_kib) / 1024.0));
            lines.push_back(fmt::format("sync.big_curl_mib_per_s {:.1f} MiB/s - -", bench::median(curl_rates)));
            std::printf("\nbytes the store received for the large file's last PUT: %llu\n",
                        static_cast<unsigned long long>(sink->last_put_bytes.load()));
        }
        // The same small files with a store that keeps nothing: the client's
        // and the floor's own cost per file, the storage peer out of the way.
        if (want("fast")) {
            auto p = paired([&] { return fast->client(small, files * small_size); },
                            [&] { return fast->floor(small, files * small_size); });
            print(std::to_string(files) + " small files, into a store that keeps nothing (" + rounds_note + ")", rows_of(p));
            figure_line("sync.small_files_per_s_fast_store", p, files_per_s, "files/s");
            figure_line("sync.small_cpu_ms_per_file_fast_store", p, cpu_per_file_ms, "ms");
            figure_line("sync.small_connections_per_file_fast_store", p, conns_per_file, "conn");
        }

        std::printf("\n  CPU s: the pass's processor time, every thread, user and system; conn/file: new connections the\n"
                    "  service and the store saw per file (only where the store is ours)\n"
                    "  ratio: the client's figure over the floor's, per pair; the median, then the pairs' spread\n");
        // One line per figure, for comparing runs: name value unit floor ratio.
        std::printf("\n");
        for (const auto& l : lines) std::printf("%s\n", l.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync: %s\n", e.what());
        return 1;
    }
}

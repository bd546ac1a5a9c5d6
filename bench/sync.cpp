// Folder-sync benchmark: one pass of the periodic sync over a tree of many
// small files and over one large file, against the devservice on loopback
// and s3rver, side by side with its floor: a libcurl program that does
// exactly the same three requests per file (upload request, PUT,
// confirmation), one file after another, keeping one connection alive per
// host. A plain curl command loop (three processes per file) runs over a
// few hundred files as a second reference. Prints figures; run by hand
// (bench/sync.sh).
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/store_files.hpp"
#include "curl_floor.hpp"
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
    double seconds = 0;
    std::uint64_t bytes = 0;  // bytes put into the store
    long peak_kib = 0;
    std::string note;
    long before_kib = -1;  // the process's RSS when the pass began
};

void print(const std::string& title, const std::vector<Figures>& rows) {
    std::printf("\n%s\n", title.c_str());
    std::printf("  %-32s %9s %10s %12s %12s %11s %11s  %s\n", "", "files", "seconds", "files/s", "MiB/s", "RSS before",
                "peak MiB", "");
    for (const auto& r : rows) {
        double mib = static_cast<double>(r.bytes) / (1024.0 * 1024.0);
        std::string before = r.before_kib < 0 ? "-" : fmt::format("{:.1f}", r.before_kib / 1024.0);
        std::printf("  %-32s %9zu %10.2f %12.1f %12.1f %11s %11.1f  %s\n", r.who.c_str(), r.files, r.seconds,
                    r.seconds > 0 ? r.files / r.seconds : 0.0, r.seconds > 0 ? mib / r.seconds : 0.0, before.c_str(),
                    r.peak_kib / 1024.0, r.note.c_str());
    }
    std::fflush(stdout);
}

struct Bench {
    test::S3rver s3{"korvo"};
    devservice::DevService dev;
    std::unique_ptr<test::RunningApp> running;
    std::atomic<std::size_t> uploaded{0}, skipped{0}, other{0};
    // The time from each "UPLOADING" line to its "UPLOADED" line: the three
    // requests and the events, the rest of a file's time being the checks
    // before them (length and time, the cache) and the log lines.
    Clock::time_point uploading_at;
    double in_requests = 0;

    static devservice::Options dev_options(const std::string& storage) {
        devservice::Options o;
        o.port = 0;
        o.storage_url = storage;
        return o;
    }

    // `storage`: where upload addresses point; empty: the s3rver above.
    explicit Bench(const std::string& storage = "") : dev(dev_options(storage.empty() ? s3.bucket_url() : storage)) {
        dev.start();
        test::RunningApp::Options o;
        o.service_base_url = dev.base_url();
        running = std::make_unique<test::RunningApp>(o);
        fw::open_store(*running->app, config::auth_store_file)->set("token", json("bench-token"));
        sync::set_line_sink([this](const std::string& l) {
            if (l.rfind("UPLOADED", 0) == 0) {
                ++uploaded;
                in_requests += std::chrono::duration<double>(Clock::now() - uploading_at).count();
            } else if (l.rfind("UPLOADING", 0) == 0) {
                uploading_at = Clock::now();
            } else if (l.rfind("SKIP", 0) == 0) ++skipped;
            else if (l.rfind("UPLOADING", 0) != 0 && l.rfind("SYNC LOOP", 0) != 0 && l.rfind("ARCHIVOS", 0) != 0) {
                if (other++ < 5) std::fprintf(stderr, "  %s\n", l.c_str());
            }
        });
    }

    Figures korvo_pass(const fs::path& root, sync::UploadCache& cache, std::uint64_t bytes, const std::string& who) {
        fw::open_store(*running->app, config::sync_store_file)->set("sync_folder", json(root.string()));
        uploaded = skipped = other = 0;
        in_requests = 0;
        sync::UploadSettings s;
        s.cache = &cache;
        // The walk alone, for the split below.
        auto w0 = Clock::now();
        std::size_t found = sync::collect_local_files(root, "PC").size();
        double walk = std::chrono::duration<double>(Clock::now() - w0).count();
        long before = status_kib("VmRSS:");
        reset_peak_rss();
        auto t0 = Clock::now();
        shell::run_sync_pass(running->app, s);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        Figures f{who, uploaded.load() + skipped.load(), secs, uploaded ? bytes : 0, status_kib("VmHWM:"), {}};
        f.before_kib = before;
        if (skipped) f.note = std::to_string(skipped.load()) + " skipped as cached (one look-up each)";
        if (uploaded)
            f.note = fmt::format("walk {:.0f}% ({} files), requests {:.0f}%, the rest {:.0f}% of its time", 100 * walk / secs,
                                 found, 100 * in_requests / secs, 100 * (secs - walk - in_requests) / secs);
        if (other) f.note += " " + std::to_string(other.load()) + " refused";
        return f;
    }

    // The floor (curl_floor.hpp), one file after another.
    Figures libcurl_floor(const fs::path& root, std::uint64_t bytes, const std::string& computer) {
        bench::ThreeStepUpload curl(dev.base_url(), "bench-token");
        reset_peak_rss();
        auto t0 = Clock::now();
        curl.create_folder(computer);
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            fs::path rel = fs::relative(e.path(), root);
            std::string folder = rel.has_parent_path() ? computer + "/" + rel.parent_path().generic_string() : computer;
            if (curl.upload(e.path(), folder, e.file_size())) ++n;
        }
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        return {"libcurl floor", n, secs, n ? bytes : 0, status_kib("VmHWM:"),
                fmt::format("request {:.0f}%, PUT {:.0f}%, confirm {:.0f}% of its time", 100 * curl.request_s / secs,
                            100 * curl.put_s / secs, 100 * curl.confirm_s / secs)};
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
        struct rusage children {};
        ::getrusage(RUSAGE_CHILDREN, &children);
        return {"curl loop", n, secs, n ? bytes : 0, children.ru_maxrss, "peak of one process (bash or curl)"};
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

// Runs a pass and notes how busy the store was during it.
template <class Pass>
Figures with_store_load(Pass pass) {
    double before = store_cpu_seconds();
    Figures f = pass();
    if (f.seconds > 0) {
        double share = (store_cpu_seconds() - before) / f.seconds;
        f.note += fmt::format("{}s3rver busy {:.0f}% of the pass", f.note.empty() ? "" : "; ", 100 * share);
    }
    return f;
}

// A store that takes every PUT and keeps nothing: with it, the storage peer is
// out of the way and what remains is the client's own cost and the service's.
struct PutSink {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<std::uint64_t> last_put_bytes{0};  // the length of the last PUT's body
    PutSink() {
        server.Put(R"(/.*)", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
            std::uint64_t n = 0;
            read([&](const char*, std::size_t len) {
                n += len;
                return true;
            });
            last_put_bytes = n;
            res.status = 200;
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~PutSink() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/korvo"; }
};

double files_per_s(const Figures& f) { return f.seconds > 0 ? f.files / f.seconds : 0.0; }
double mib_per_s(const Figures& f) { return f.seconds > 0 ? f.bytes / (1024.0 * 1024.0) / f.seconds : 0.0; }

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
    std::size_t files = 10000;
    std::uint64_t small_size = 1024, big_size = 1ull << 30;
    std::string only;  // one part: "small", "big" or "fast"; all when empty
    int rounds = 3;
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
        Bench bench;
        test::TempDir work;
        const fs::path small = work.path() / "small", big = work.path() / "big";
        std::printf("folder-sync benchmark: %zu files of %llu bytes, one file of %llu bytes; loopback devservice + s3rver\n",
                    files, static_cast<unsigned long long>(small_size), static_cast<unsigned long long>(big_size));
        std::printf("process RSS before the passes: %.1f MiB\n", status_kib("VmRSS:") / 1024.0);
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

        std::vector<Figures> rows;
        std::vector<std::string> lines;
        auto rate = files_per_s;
        auto mibps = mib_per_s;
        // The client and its floor run `rounds` times each on the same
        // service and store, taking turns at going first; each round gives
        // one ratio (the floor's time over the client's: above 1, the client
        // is faster), and the figure is the median of those ratios, with
        // their spread beside it.
        struct Paired {
            std::vector<Figures> korvo, floor;
            std::vector<double> ratios;
            double median_ratio() const { return median_of(ratios); }
            static double median_of(std::vector<double> v) {
                if (v.empty()) return 0;
                std::sort(v.begin(), v.end());
                return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
            }
            std::string spread() const {
                if (ratios.empty()) return "-";
                auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
                return fmt::format("{:.2f}-{:.2f}", *lo, *hi);
            }
        };
        auto paired = [&](const std::function<Figures()>& korvo, const std::function<Figures()>& floor) {
            Paired p;
            for (int round = 0; round < rounds; ++round) {
                Figures k, f;
                if (round % 2 == 0) {
                    k = korvo();
                    f = floor();
                } else {
                    f = floor();
                    k = korvo();
                }
                k.who += fmt::format(" ({}{})", round + 1, round % 2 ? ", floor first" : "");
                f.who += fmt::format(" ({}{})", round + 1, round % 2 ? ", floor first" : "");
                p.korvo.push_back(k);
                p.floor.push_back(f);
                p.ratios.push_back(k.seconds > 0 && k.files == f.files ? f.seconds / k.seconds : 0.0);
            }
            return p;
        };
        auto median_of = [](const std::vector<Figures>& v, double (*figure)(const Figures&)) {
            std::vector<double> x;
            for (const auto& f : v) x.push_back(figure(f));
            return Paired::median_of(x);
        };
        auto rows_of = [](const Paired& p) {
            std::vector<Figures> out;
            for (std::size_t i = 0; i < p.korvo.size(); ++i) {
                out.push_back(p.korvo[i]);
                out.push_back(p.floor[i]);
            }
            return out;
        };
        auto ratio_line = [&](const std::string& name, const Paired& p, bool bytes) {
            double (*figure)(const Figures&) = bytes ? mib_per_s : files_per_s;
            lines.push_back(fmt::format("{} {:.1f} {} {:.1f} {:.2f}", name, median_of(p.korvo, figure),
                                        bytes ? "MiB/s" : "files/s", median_of(p.floor, figure), p.median_ratio()));
            lines.push_back(fmt::format("{}_ratio_spread {} x - -", name, p.spread()));
        };
        const std::string rounds_note = fmt::format("{} rounds each, taking turns at going first", rounds);
        if (want("small")) {
            Paired p = paired(
                [&] {
                    sync::UploadCache cache;
                    return with_store_load([&] { return bench.korvo_pass(small, cache, files * small_size, "korvo pass"); });
                },
                [&] { return with_store_load([&] { return bench.libcurl_floor(small, files * small_size, "PC - floor"); }); });
            rows = rows_of(p);
            sync::UploadCache cache;
            bench.korvo_pass(small, cache, files * small_size, "korvo pass");
            rows.push_back(bench.korvo_pass(small, cache, 0, "korvo pass, all cached"));
            Figures loop = with_store_load([&] { return bench.curl_loop(few, few_files * small_size, "PC - curl"); });
            rows.push_back(loop);
            print(std::to_string(files) + " small files (" + rounds_note + "; curl loop: " + std::to_string(few_files) +
                      " files)",
                  rows);
            ratio_line("sync.small_files_per_s", p, false);
            lines.push_back(fmt::format("sync.small_cached_files_per_s {:.1f} files/s - -", rate(rows[rows.size() - 2])));
            lines.push_back(fmt::format("sync.small_peak_mib {:.1f} MiB - -", p.korvo.front().peak_kib / 1024.0));
            lines.push_back(fmt::format("sync.curl_loop_files_per_s {:.1f} files/s - -", rate(loop)));
        }
        // The large file goes into a store that keeps nothing, as the fast
        // part's files do: written to disk by s3rver, the figure would be the
        // store's.
        std::unique_ptr<PutSink> sink;
        std::unique_ptr<Bench> fast;
        if (want("big") || want("fast")) {
            sink = std::make_unique<PutSink>();
            fast = std::make_unique<Bench>(sink->url());
        }
        if (want("big")) {
            Paired p = paired(
                [&] {
                    sync::UploadCache big_cache;
                    return fast->korvo_pass(big, big_cache, big_size, "korvo pass");
                },
                [&] { return fast->libcurl_floor(big, big_size, "PC - floor"); });
            std::vector<double> curl_rates;
            rows = rows_of(p);
            for (int round = 0; round < rounds; ++round) {
                rows.push_back(fast->curl_loop(big, big_size, "PC - curl"));
                curl_rates.push_back(mibps(rows.back()));
            }
            print("one file of " + std::to_string(big_size >> 20) + " MiB into a store that keeps nothing (" + rounds_note +
                      ")",
                  rows);
            ratio_line("sync.big_mib_per_s", p, true);
            const Figures& first = p.korvo.front();
            lines.push_back(fmt::format("sync.big_peak_mib {:.1f} MiB - -", first.peak_kib / 1024.0));
            // What the pass added to the process's peak: flat whatever the size.
            lines.push_back(fmt::format("sync.big_peak_added_mib {:.1f} MiB - -", (first.peak_kib - first.before_kib) / 1024.0));
            lines.push_back(fmt::format("sync.big_curl_mib_per_s {:.1f} MiB/s - -", Paired::median_of(curl_rates)));
            std::printf("\nbytes the store received for the large file's last PUT: %llu\n",
                        static_cast<unsigned long long>(sink->last_put_bytes.load()));
        }
        // The same small files with a store that keeps nothing: the client's
        // and the floor's own cost per file, the storage peer out of the way.
        if (want("fast")) {
            Paired p = paired(
                [&] {
                    sync::UploadCache fast_cache;
                    return fast->korvo_pass(small, fast_cache, files * small_size, "korvo pass");
                },
                [&] { return fast->libcurl_floor(small, files * small_size, "PC - floor"); });
            print(std::to_string(files) + " small files, into a store that keeps nothing (" + rounds_note + ")", rows_of(p));
            ratio_line("sync.small_files_per_s_fast_store", p, false);
        }

        // One line per figure, for comparing runs: name value unit floor ratio.
        std::printf("\n");
        for (const auto& l : lines) std::printf("%s\n", l.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync: %s\n", e.what());
        return 1;
    }
}

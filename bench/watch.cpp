// Watched-folder benchmark: a burst of many new files and a run of files
// changed one every 10 ms in a watched folder, uploaded through the real
// watcher, loop and three-step upload to the devservice and s3rver on
// loopback. Beside it `inotifywait -m -r` counts the system's events of the
// kinds the watcher reports, in the same run, and a libcurl program uploads
// the same files with the same three requests after the same quiet period:
// the floor of the settle time. The client and the floor run in pairs over
// several rounds, the order alternated; the figures are the pairs' medians
// with their spread. Prints figures; run by hand (bench/watch.sh).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "curl_floor.hpp"
#include "harness.hpp"
#include "watched_key.hpp"
#include "process_memory.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "support/s3rver.hpp"
#include "sync/engine.hpp"
#include "sync/log.hpp"
#include "sync/watch.hpp"
#include "net/url.hpp"

extern char** environ;

using namespace korvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::reset_peak_rss;
using bench::status_kib;

// `inotifywait -m -r` on the folder, its lines counted: only the kinds of
// event the watcher asks for and reports (opens and reads of the files, the
// uploads' own among them, are not changes).
class InotifyWait {
public:
    explicit InotifyWait(const fs::path& dir) {
        out_ = dir.parent_path() / "inotifywait.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (dir.parent_path() / "inotifywait.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string d = dir.string();
        const char* argv[] = {"inotifywait", "-m", "-r", "-q", "--format", "%e %w%f",
                              "-e", "create", "-e", "delete", "-e", "modify", "-e", "attrib",
                              "-e", "moved_from", "-e", "moved_to", "-e", "delete_self", "-e", "move_self",
                              d.c_str(), nullptr};
        if (posix_spawnp(&pid_, "inotifywait", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // It prints nothing once its watches are set (-q); give it the time to set them.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Lines so far, once they stop growing.
    long settle() {
        long last = -1;
        for (;;) {
            long n = lines();
            if (n == last) return n;
            last = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    long lines() const {
        std::ifstream in(out_);
        long n = 0;
        std::string l;
        while (std::getline(in, l)) ++n;
        return n;
    }
    bool running() const { return pid_ > 0; }
    ~InotifyWait() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
    fs::path out_;
};

struct Row {
    std::string what;
    std::size_t files = 0;
    std::size_t lost = 0;
    double settle_s = 0;   // last change to last confirmed upload
    std::size_t records = 0;  // changes the watcher queued
    std::size_t uploads = 0;  // confirmed uploads
    bool rescanned = false;
    long peak_kib = 0;
    std::size_t watches = 0;
    long inotifywait_events = -1;
};

class Bench {
public:
    Bench() {
        test::RunningApp::Options o;
        o.service_base_url = service.dev.base_url();
        running = std::make_unique<test::RunningApp>(o);
        sync::set_line_sink([this](const std::string& l) {
            static const std::string up = "UPLOADED (Wasabi direct): ";
            if (l.rfind(up, 0) != 0) return;
            std::lock_guard lk(m);
            ++uploads;
            last_upload = Clock::now();
        });
        engine = running->app->state<sync::SharedEngine>();
        // Counts what the watcher queues, the way the loop's batches announce it.
        fs::create_directories(dir);
        auto main = running->main_window();
        // The batches are announced to pages that listen, as the service's do.
        running->listen_in_main({"sync-changes"});
        main->call("add_sync_folder", {{"localPath", dir.string()}});
        main->call("start_sync", {{"token", "bench"}});
    }
    ~Bench() { sync::set_line_sink(nullptr); }

    std::size_t records() {
        std::size_t n = 0;
        for (auto& e : running->main_window()->events())
            if (e.event == "sync-changes") n += e.payload.size();
        return n;
    }

    // Runs `change` (which writes the files and answers their final bytes),
    // then waits until every file's bytes are in the store and the loop has
    // been quiet for a while.
    Row run(const std::string& what, const std::function<std::map<std::string, std::string>()>& change) {
        Row r;
        r.what = what;
        std::size_t records_before = records();
        std::size_t uploads_before;
        {
            std::lock_guard lk(m);
            uploads_before = uploads;
        }
        InotifyWait iw(dir);
        reset_peak_rss();
        auto want = change();
        auto last_change = Clock::now();
        r.files = want.size();
        auto stored_ok = [&](const std::string& name, const std::string& bytes) {
            auto o = service.s3.get(bench::watched_object_key(dir, dir / name));
            return o && o->bytes == bytes;
        };
        // Done: the loop idle (nothing pending) and no upload for 4 s.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            bool idle;
            {
                sync::PoisonGuard g(engine->engine.status->lock);
                idle = engine->engine.status->value.pending_files == 0;
            }
            std::lock_guard lk(m);
            auto since = Clock::now() - std::max(last_upload, last_change);
            if (idle && since > std::chrono::seconds(4)) break;
        }
        r.peak_kib = status_kib("VmHWM:");
        for (auto& [name, bytes] : want) r.lost += !stored_ok(name, bytes);
        {
            std::lock_guard lk(m);
            r.uploads = uploads - uploads_before;
            r.settle_s = std::chrono::duration<double>(last_upload - last_change).count();
        }
        r.records = records() - records_before;
        {
            sync::PoisonGuard g(engine->engine.watcher->lock);
            if (engine->engine.watcher->value) r.watches = engine->engine.watcher->value->files->watch_count();
        }
        if (iw.running()) r.inotifywait_events = iw.settle();
        return r;
    }

    // The floor of the settle time: from a last change, the same quiet
    // period, then the three steps for each of the files, one after another
    // on kept-alive connections.
    // Its files lie in a folder nobody watches, so that it can run before
    // the client's round as well as after it.
    double floor_settle(const std::map<std::string, std::string>& files) {
        for (const auto& [name, bytes] : files) test::write_file(floor_dir / name, bytes);
        bench::ThreeStepUpload curl(service.dev.base_url(), "bench");
        auto t0 = Clock::now();
        std::this_thread::sleep_for(sync::quiet_period);
        curl.create_folder("PC - floor");
        std::size_t n = 0;
        for (const auto& [name, bytes] : files) n += curl.upload(floor_dir / name, "PC - floor", bytes.size());
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (n != files.size()) std::fprintf(stderr, "libcurl floor: %zu of %zu files confirmed\n", n, files.size());
        return s;
    }

    test::DevServiceWithStore service;
    std::unique_ptr<test::RunningApp> running;
    std::shared_ptr<sync::SharedEngine> engine;
    test::TempDir tmp;
    fs::path dir = tmp.path() / "watched";
    fs::path floor_dir = tmp.path() / "floor";
    std::mutex m;
    std::size_t uploads = 0;
    Clock::time_point last_upload = Clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t burst = 10000, changes = 100;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--files") burst = std::stoul(argv[i + 1]);
        if (a == "--changes") changes = std::stoul(argv[i + 1]);
        if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    }
    Bench b;
    // Each round's burst makes files of new names; its changes rewrite them.
    auto burst_files = [&](int round) {
        std::map<std::string, std::string> want;
        for (std::size_t i = 0; i < burst; ++i)
            want[fmt::format("nuevo-{}-{:05}.txt", round, i)] = fmt::format("archivo {}\n", i);
        return want;
    };
    auto changed_files = [&](int round) {
        std::vector<std::pair<std::string, std::string>> out;
        for (std::size_t i = 0; i < changes; ++i)
            out.emplace_back(fmt::format("nuevo-{}-{:05}.txt", round, i % burst), fmt::format("cambiado {:05}\n", i));
        return out;
    };
    struct Pair {
        Row row;
        double floor_s = 0;
    };
    // One kind of change, client and floor paired over the rounds.
    auto paired = [&](const std::string& what, const std::function<std::map<std::string, std::string>(int)>& change,
                      const std::function<std::map<std::string, std::string>(int)>& files) {
        auto p = bench::run_pairs<Pair>(
            rounds, [&](int round) { return Pair{b.run(what, [&] { return change(round); }), 0}; },
            [&](int round) { return Pair{{}, b.floor_settle(files(round))}; });
        std::vector<Pair> out;
        for (int i = 0; i < rounds; ++i) out.push_back({p.client[i].row, p.floor[i].floor_s});
        return out;
    };
    std::vector<std::pair<std::string, std::vector<Pair>>> kinds;
    kinds.emplace_back("watch_burst", paired(
        fmt::format("{} new files at once", burst),
        [&](int round) {
            auto want = burst_files(round);
            for (const auto& [name, bytes] : want) test::write_file(b.dir / name, bytes);
            return want;
        },
        burst_files));
    kinds.emplace_back("watch_changes", paired(
        fmt::format("{} changes, one per 10 ms", changes),
        [&](int round) {
            std::map<std::string, std::string> want;
            for (const auto& [name, bytes] : changed_files(round)) {
                test::write_file(b.dir / name, bytes);
                want[name] = bytes;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return want;
        },
        [&](int round) {
            std::map<std::string, std::string> want;
            for (const auto& [name, bytes] : changed_files(round)) want[name] = bytes;
            return want;
        }));

    std::printf("\nWatched folder: real inotify, the 2 s quiet period, uploads to the devservice and s3rver\n"
                "(%d rounds, client and floor paired, the floor first in every second round)\n", rounds);
    std::printf("  %-42s %7s %6s %10s %10s %9s %9s %10s %8s %16s\n", "", "files", "lost", "settle s", "floor s",
                "queued", "uploads", "peak MiB", "watches", "inotifywait ev.");
    for (auto& [key, pairs] : kinds)
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const Row& r = pairs[i].row;
            std::string what = fmt::format("{} ({}{})", r.what, i + 1, bench::floor_first(static_cast<int>(i)) ? ", floor first" : "");
            std::printf("  %-42s %7zu %6zu %10.2f %10.2f %9zu %9zu %10.1f %8zu %16s\n", what.c_str(), r.files, r.lost,
                        r.settle_s, pairs[i].floor_s, r.records, r.uploads, r.peak_kib / 1024.0, r.watches,
                        r.inotifywait_events < 0 ? "(not installed)" : std::to_string(r.inotifywait_events).c_str());
        }
    std::printf("\n  lost: files whose last bytes are not at PC/{watched folder's name}/... in the store at the end (must be 0)\n"
                "  settle: from the last change to the last confirmed upload (includes the 2 s quiet period)\n"
                "  floor: the 2 s quiet period, then libcurl's three requests per file for the same files\n"
                "  queued: changes the watcher queued (\"sync-changes\" entries); uploads: confirmed uploads\n"
                "  inotifywait ev.: events of the watcher's kinds `inotifywait -m -r` printed for the same run\n"
                "  settle ratio: the client's settle time over the floor's in each pair (below 1: faster); median, spread\n");
    // One line per figure: name value unit floor ratio.
    for (auto& [key, pairs] : kinds) {
        std::size_t lost = 0;
        std::vector<double> settle, floor, ratios, peak, queued_ratio;
        for (const auto& p : pairs) {
            lost += p.row.lost;
            settle.push_back(p.row.settle_s);
            floor.push_back(p.floor_s);
            if (p.floor_s > 0) ratios.push_back(p.row.settle_s / p.floor_s);
            peak.push_back(p.row.peak_kib / 1024.0);
            if (p.row.inotifywait_events > 0)
                queued_ratio.push_back(static_cast<double>(p.row.records) / static_cast<double>(p.row.inotifywait_events));
        }
        std::printf("%s_lost %zu files - -\n", key.c_str(), lost);
        std::printf("%s_settle %.2f s %.2f %.2f\n", key.c_str(), bench::median(settle), bench::median(floor),
                    bench::median(ratios));
        std::printf("%s_settle_ratio_spread %s x - -\n", key.c_str(), bench::spread(ratios).c_str());
        std::printf("%s_peak %.1f MiB - -\n", key.c_str(), bench::median(peak));
        std::printf("%s_watches %zu watches - -\n", key.c_str(), pairs.back().row.watches);
        if (!queued_ratio.empty())
            std::printf("%s_queued_per_inotifywait_event %.2f x - %s\n", key.c_str(), bench::median(queued_ratio),
                        bench::spread(queued_ratio).c_str());
    }
    return 0;
}

// Watched-folder benchmark: a burst of many new files and a run of files
// changed one every 10 ms in a watched folder, uploaded through the real
// watcher, loop and three-step upload to the devservice and s3rver on
// loopback. Beside it `inotifywait -m -r` counts the system's events of the
// kinds the watcher reports, in the same run, and a libcurl program uploads
// the same files with the same three requests after the same quiet period:
// the floor of the settle time. Prints figures; run by hand (bench/watch.sh).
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
    double floor_settle_s = 0;  // the quiet period, then the files' three steps through libcurl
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
            auto o = service.s3.get("PC/" + net::percent_encode(name));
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
        r.floor_settle_s = floor_settle(want);
        return r;
    }

    // The floor of the settle time: from a last change, the same quiet
    // period, then the three steps for each of the files, one after another
    // on kept-alive connections.
    double floor_settle(const std::map<std::string, std::string>& files) {
        bench::ThreeStepUpload curl(service.dev.base_url(), "bench");
        auto t0 = Clock::now();
        std::this_thread::sleep_for(sync::quiet_period);
        curl.create_folder("PC - floor");
        std::size_t n = 0;
        for (const auto& [name, bytes] : files) n += curl.upload(dir / name, "PC - floor", bytes.size());
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (n != files.size()) std::fprintf(stderr, "libcurl floor: %zu of %zu files confirmed\n", n, files.size());
        return s;
    }

    test::DevServiceWithStore service;
    std::unique_ptr<test::RunningApp> running;
    std::shared_ptr<sync::SharedEngine> engine;
    test::TempDir tmp;
    fs::path dir = tmp.path() / "watched";
    std::mutex m;
    std::size_t uploads = 0;
    Clock::time_point last_upload = Clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t burst = 10000, changes = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--files") burst = std::stoul(argv[i + 1]);
        if (a == "--changes") changes = std::stoul(argv[i + 1]);
    }
    Bench b;
    std::vector<Row> rows;
    rows.push_back(b.run(fmt::format("{} new files at once", burst), [&] {
        std::map<std::string, std::string> want;
        for (std::size_t i = 0; i < burst; ++i) {
            std::string name = fmt::format("nuevo-{:05}.txt", i), bytes = fmt::format("archivo {}\n", i);
            test::write_file(b.dir / name, bytes);
            want[name] = bytes;
        }
        return want;
    }));
    rows.push_back(b.run(fmt::format("{} changes, one per 10 ms", changes), [&] {
        std::map<std::string, std::string> want;
        for (std::size_t i = 0; i < changes; ++i) {
            std::string name = fmt::format("nuevo-{:05}.txt", i % burst), bytes = fmt::format("cambiado {:05}\n", i);
            test::write_file(b.dir / name, bytes);
            want[name] = bytes;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return want;
    }));

    std::printf("\nWatched folder: real inotify, the 2 s quiet period, uploads to the devservice and s3rver\n");
    std::printf("  %-28s %7s %6s %10s %10s %9s %9s %10s %8s %16s\n", "", "files", "lost", "settle s", "floor s",
                "queued", "uploads", "peak MiB", "watches", "inotifywait ev.");
    for (auto& r : rows)
        std::printf("  %-28s %7zu %6zu %10.2f %10.2f %9zu %9zu %10.1f %8zu %16s\n", r.what.c_str(), r.files, r.lost,
                    r.settle_s, r.floor_settle_s, r.records, r.uploads, r.peak_kib / 1024.0, r.watches,
                    r.inotifywait_events < 0 ? "(not installed)" : std::to_string(r.inotifywait_events).c_str());
    std::printf("\n  lost: files whose last bytes are not in the store at the end (must be 0)\n"
                "  settle: from the last change to the last confirmed upload (includes the 2 s quiet period)\n"
                "  floor: the 2 s quiet period, then libcurl's three requests per file for the same files\n"
                "  queued: changes the watcher queued (\"sync-changes\" entries); uploads: confirmed uploads\n"
                "  inotifywait ev.: events of the watcher's kinds `inotifywait -m -r` printed for the same run\n");
    // One line per figure: name value unit floor ratio.
    const char* keys[] = {"watch_burst", "watch_changes"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::printf("%s_lost %zu files - -\n", keys[i], r.lost);
        std::printf("%s_settle %.2f s %.2f %.2f\n", keys[i], r.settle_s, r.floor_settle_s,
                    r.floor_settle_s > 0 ? r.settle_s / r.floor_settle_s : 0.0);
        std::printf("%s_peak %.1f MiB - -\n", keys[i], r.peak_kib / 1024.0);
        std::printf("%s_watches %zu watches - -\n", keys[i], r.watches);
        if (r.inotifywait_events > 0)
            std::printf("%s_queued %zu events %ld %.2f\n", keys[i], r.records, r.inotifywait_events,
                        static_cast<double>(r.records) / static_cast<double>(r.inotifywait_events));
        else
            std::printf("%s_queued %zu events - -\n", keys[i], r.records);
    }
    return 0;
}

// Adding many watched folders: 10,000 add_sync_folder calls through the
// bridge of a headless application (sync not started, so nothing is
// watched), in blocks of 1,000. For each block it prints the CPU time and
// the wall time per add, and how many times the sync store was written
// meanwhile; then the cost of the last write, made at stop. The floor beside
// it is the same number of get_sync_folders calls on an empty list (the
// bridge's own cost per call). Prints figures; run by hand
// (bench/sync_folders.sh). No pass or fail here.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "commands/sync.hpp"
#include "config/store_files.hpp"
#include "support/app_fixture.hpp"

using namespace korvo;
namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The store file's inode changes at every write (written beside, then renamed over).
struct Writes {
    fs::path file;
    ino_t last = 0;
    int count = 0;
    void look() {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && st.st_ino != last) {
            last = st.st_ino;
            ++count;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    int adds = 10000, block = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--adds") adds = std::atoi(argv[i + 1]);
        if (a == "--block") block = std::atoi(argv[i + 1]);
    }
    test::RunningApp running;
    auto main = running.main_window();
    Writes writes{running.data_dir() / config::sync_store_file};

    double c0 = cpu_seconds(), w0 = wall_seconds();
    for (int i = 0; i < block; ++i) (void)main->call("get_sync_folders", json::object());
    const double floor_ms = (cpu_seconds() - c0) * 1e3 / block;
    std::printf("floor (get_sync_folders on an empty list): %.3f ms CPU, %.3f ms wall per call\n", floor_ms,
                (wall_seconds() - w0) * 1e3 / block);
    double first_ms = 0, last_ms = 0;

    std::printf("%10s %14s %14s %8s\n", "adds", "CPU ms/add", "wall ms/add", "writes");
    for (int done = 0; done < adds;) {
        const int n = std::min(block, adds - done);
        int before = writes.count;
        c0 = cpu_seconds();
        w0 = wall_seconds();
        for (int i = 0; i < n; ++i) {
            auto a = main->call("add_sync_folder", {{"localPath", fmt::format("/home/ana/carpeta-{:05}", done + i)}});
            if (!a.ok) {
                std::fprintf(stderr, "add failed: %s\n", a.value.dump().c_str());
                return 1;
            }
            writes.look();
        }
        const double cpu_ms = (cpu_seconds() - c0) * 1e3 / n;
        if (done == 0) first_ms = cpu_ms;
        last_ms = cpu_ms;
        done += n;
        std::printf("%10d %14.3f %14.3f %8d\n", done, cpu_ms, (wall_seconds() - w0) * 1e3 / n, writes.count - before);
    }
    c0 = cpu_seconds();
    w0 = wall_seconds();
    (void)main->call("stop_sync", json::object());
    writes.look();
    const double stop_ms = (cpu_seconds() - c0) * 1e3;
    std::printf("stop_sync with the list of %d written: %.3f ms CPU, %.3f ms wall; %d writes in all\n", adds, stop_ms,
                (wall_seconds() - w0) * 1e3, writes.count);
    // One line per figure: name value unit floor ratio.
    std::printf("add_cpu_first_block %.3f ms %.3f %.2f\n", first_ms, floor_ms, floor_ms > 0 ? first_ms / floor_ms : 0);
    std::printf("add_cpu_last_block %.3f ms %.3f %.2f\n", last_ms, floor_ms, floor_ms > 0 ? last_ms / floor_ms : 0);
    std::printf("list_writes %d writes %d %.4f\n", writes.count, adds, static_cast<double>(writes.count) / adds);
    return 0;
}

// Folder sync at scale, each figure beside its floor measured in the same run:
//  - the periodic pass over a tree of unchanged files (every one already in
//    the upload cache): CPU seconds and memory added during the pass, beside
//    `find -printf '%s %T@\n'` over the same tree;
//  - the watcher road's forgetting of cached keys for a burst of changed
//    files against a large cache, beside the same question answered by one
//    look-up of each key's file name in a set of the burst's names;
//  - the cache's memory per key, beside the key text itself.
// Prints figures; run by hand (bench/sync_scale.sh). No pass or fail here.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "shell/sync_loop.hpp"
#include "platform/file_id.hpp"
#include "harness.hpp"
#include "process_memory.hpp"
#include "support/app_fixture.hpp"
#include "support/upload_service.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"
#include "sync/upload.hpp"
#include "sync/walk.hpp"
#include "sync/watch.hpp"

using namespace korvo;
namespace fs = std::filesystem;

namespace {

double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpu_seconds(u);
}

// `find ROOT -type f -printf '%s %T@\n' > /dev/null`: its CPU seconds and
// its own peak resident size.
struct FindRun {
    double cpu_s = 0;
    long peak_kib = 0;
};
FindRun run_find(const fs::path& root) {
    auto r = bench::run_measured({"find", root.string(), "-type", "f", "-printf", "%s %T@\n"});
    return {r.cpu_s, r.peak_kib};
}

std::size_t heap_bytes() {
    auto m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and the mapped ones
}

void make_tree(const fs::path& root, int files) {
    const int per_dir = 1000;
    for (int i = 0; i < files; ++i) {
        fs::path dir = root / fmt::format("carpeta-{:03}", i / per_dir) / fmt::format("sub-{:02}", (i / 100) % 10);
        if (i % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / fmt::format("documento-{:06}.txt", i)) << "x";
    }
}

void pass_figures(int files) {
    test::TempDir tree;
    make_tree(tree.path(), files);
    test::UploadService service;
    test::RunningApp running({service.base_url()});
    auto& app = *running.app;
    auto set = [&](const char* file, const char* key, json v) {
        auto store = fw::open_store(app, file);
        store->set(key, std::move(v));
        store->save();
    };
    set(config::auth_store_file, "token", json("tok"));
    set(config::sync_store_file, "sync_folder", json(tree.path().string()));

    // Every file already went up: its key is in the cache.
    sync::UploadCache cache;
    const std::string computer = sync::computer_folder_name(app.platform().host_name());
    sync::walk_local_files(tree.path(), computer,
                           [&](const fs::path&, const fs::path::string_type& name, const std::string& folder,
                               const platform::FileStat& f) {
                               cache.insert(sync::upload_key(folder, sync::name_text(name), f.length, f.mtime_ns));
                           });
    sync::UploadSettings settings;
    settings.cache = &cache;

    // Standard output goes to /dev/null for the pass, as a service log would
    // take it; the lines are still written.
    std::fflush(stdout);
    const int saved = dup(1);
    FILE* devnull = std::fopen("/dev/null", "w");
    dup2(fileno(devnull), 1);

    // Three rounds, the pass and find taking turns at going first; the
    // figure is the median of the paired ratios, with their spread.
    std::vector<double> passes, finds, ratios, find_peaks;
    long added_kib = 0;
    for (int round = 0; round < 3; ++round) {
        FindRun find;
        if (!bench::floor_first(round)) find = run_find(tree.path());
        malloc_trim(0);
        bench::reset_peak_rss();
        const long rss_before = bench::status_kib("VmRSS:");
        const double c0 = self_cpu();
        shell::run_sync_pass(running.app, settings);
        const double pass_s = self_cpu() - c0;
        added_kib = std::max(added_kib, bench::status_kib("VmHWM:") - rss_before);
        if (bench::floor_first(round)) find = run_find(tree.path());
        passes.push_back(pass_s);
        finds.push_back(find.cpu_s);
        find_peaks.push_back(find.peak_kib / 1024.0);
        ratios.push_back(find.cpu_s > 0 ? pass_s / find.cpu_s : 0.0);
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(devnull);

    using bench::median;
    const double added_mib = added_kib / 1024.0, find_mib = median(find_peaks);
    std::printf("\nPeriodic pass over %d unchanged files (3 rounds, taking turns; medians)\n", files);
    std::printf("  %-34s %10.3f s CPU\n", "pass", median(passes));
    std::printf("  %-34s %10.3f s CPU\n", "floor: find -printf '%s %T@'", median(finds));
    std::printf("  %-34s %10.2f   (rounds %s; goal: at most 1.3)\n", "pass / floor", median(ratios),
                bench::spread(ratios).c_str());
    std::printf("  %-34s %10.1f MiB (goal: at most 10)\n", "memory added during the pass", added_mib);
    std::printf("  %-34s %10.1f MiB (rounds %s)\n", "floor: find's whole process, peak", find_mib,
                bench::spread(find_peaks).c_str());
    std::printf("pass_cpu %.3f s %.3f %.2f\n", median(passes), median(finds), median(ratios));
    std::printf("pass_added_memory %.1f MiB %.1f %.2f\n", added_mib, find_mib, find_mib > 0 ? added_mib / find_mib : 0.0);
    std::printf("pass_added_memory_goal 10 MiB - -\n");
}

void forget_figures(int keys, int burst) {
    sync::UploadCache cache;
    std::size_t key_text = 0;
    const std::size_t heap0 = heap_bytes();
    for (int i = 0; i < keys; ++i) {
        std::string k = fmt::format("PC - DESKTOP-1/carpeta-{:03}|documento-{:06}.txt|{}|{}", i / 1000, i, 1000 + i % 9000,
                                    1700000000123456789LL + i);
        key_text += k.size();
        cache.insert(k);
    }
    const std::size_t heap1 = heap_bytes();
    std::vector<std::string> names;
    for (int i = 0; i < burst; ++i) names.push_back(fmt::format("nuevo-{:06}.txt", i * 7));

    // The floor does the same work: for every key, whether its file name is
    // one of the burst's names, through a set of the names made first (one
    // look-up per key).
    auto all = cache.keys();
    const auto f0 = std::chrono::steady_clock::now();
    std::size_t hits = 0;
    {
        std::unordered_set<std::string_view> wanted(names.begin(), names.end());
        for (const auto& k : all) {
            const std::string_view key = k;
            const auto a = key.find('|'), b = key.find('|', a + 1);
            hits += wanted.count(key.substr(a + 1, b - a - 1));
        }
    }
    const double floor_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();

    const auto t0 = std::chrono::steady_clock::now();
    sync::forget_cached_uploads(cache, names);
    const double batch_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::printf("\nForgetting the names of a %d-file burst in a %d-key cache\n", burst, keys);
    std::printf("  %-34s %10.4f s   (goal: under 1 s)\n", "one pass for the whole batch", batch_s);
    std::printf("  %-34s %10.4f s   (%zu)\n", "floor: a set look-up per key", floor_s, hits);
    std::printf("\nUpload cache memory for %d keys of %.1f bytes on average\n", keys,
                static_cast<double>(key_text) / keys);
    std::printf("  %-34s %10.1f bytes\n", "per key", static_cast<double>(heap1 - heap0) / keys);
    std::printf("  %-34s %10.1f bytes\n", "floor: the key text", static_cast<double>(key_text) / keys);
    std::printf("  %-34s %10.2f   (goal: at most 2)\n", "per key / floor",
                static_cast<double>(heap1 - heap0) / static_cast<double>(key_text));
    std::printf("forget_batch %.4f s %.4f %.1f\n", batch_s, floor_s, batch_s / floor_s);
    std::printf("cache_bytes_per_key %.1f bytes %.1f %.2f\n", static_cast<double>(heap1 - heap0) / keys,
                static_cast<double>(key_text) / keys, static_cast<double>(heap1 - heap0) / static_cast<double>(key_text));
}

}  // namespace

int main(int argc, char** argv) {
    int files = 100000, keys = 100000, burst = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--files") files = std::stoi(argv[i + 1]);
        if (a == "--keys") keys = std::stoi(argv[i + 1]);
        if (a == "--burst") burst = std::stoi(argv[i + 1]);
    }
    forget_figures(keys, burst);
    pass_figures(files);
    return 0;
}

// Bytes on their way to a window: a service page of the real program reads
// one file of SIZE bytes with CALLS concurrent `plugin:fs|read_file` calls,
// then makes SMALL trivial calls. Prints how the calls ended, how long the
// page waited, and the program's resident memory before and at its peak.
// Run by hand (bench/page_bytes.sh).
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "e2e/harness.hpp"

using namespace korvo;
using namespace std::chrono_literals;

namespace {

// A "kB" field of a process's /proc status ("VmRSS:", "VmHWM:"); -1 when gone.
long status_kib(pid_t pid, const std::string& field) {
    // When the process is gone, the file fails to open, the loop never runs, and the function
    // returns -1.
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The defaults are 300 reads of 1 MiB (1 << 20 = 1048576 bytes), then 2000 trivial calls.
    int calls = 300, small = 2000;
    long size = 1 << 20;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) calls = std::stoi(argv[++i]);
        else if (a == "--size" && i + 1 < argc) size = std::stol(argv[++i]);
        else if (a == "--small" && i + 1 < argc) small = std::stoi(argv[++i]);
        else {
            // An unknown flag, or a flag with no value after it, ends the run with 2.
            std::fprintf(stderr, "usage: bench_page_bytes [--calls N] [--size BYTES] [--small N]\n");
            return 2;
        }
    }
    try {
        e2e::Desktop d;
        // In the script, {0} is calls, {1} size and {2} small, while doubled braces are literal
        // JavaScript braces. The page writes a file of SIZE 'k' bytes, reports ready, then pauses
        // one second before the reads.
        d.set_script("/login", fmt::format(R"(
          const data = btoa('k'.repeat({1}));
          const where = {{ path: 'bench-read.bin', options: {{ baseDir: 'home' }} }};
          await desk.invoke('plugin:fs|write_file', {{ ...where, data }});
          await report('ready', true);
          await new Promise((r) => setTimeout(r, 1000));
          const t0 = performance.now();
          let ok = 0, refused = 0, lastMs = 0, reason = null;
          const reads = Array.from({{ length: {0} }}, () => desk.invoke('plugin:fs|read_file', where)
            .then(() => ++ok, (e) => {{ ++refused; reason = reason || String(e); }})
            .then(() => {{ lastMs = performance.now() - t0; }}));
          const t1 = performance.now();
          const smalls = Array.from({{ length: {2} }}, () => desk.invoke('get_version', {{}}));
          await Promise.allSettled(smalls);
          const smallMs = performance.now() - t1;
          await Promise.allSettled(reads);
          await report('done', {{ ok, refused, reason, readsMs: lastMs, smallMs }});
        )", calls, size, small));
        pid_t pid = d.start();
        if (!d.report("ready", 60s)) throw std::runtime_error("the page did not start:\n" + d.log());
        // This reading falls in the page's one-second pause, after the file is written but before
        // any read is sent.
        long before = status_kib(pid, "VmRSS:");
        std::optional<json> done;
        // The loop polls every 200 ms, and each turn checks the program is still alive, so a crash
        // stops the run with its log rather than waiting forever.
        while (!(done = d.report("done", 200ms))) {
            if (!d.alive(pid)) throw std::runtime_error("the program ended:\n" + d.log());
        }
        // VmHWM is the highest resident size over the program's whole life, so it includes the
        // reads.
        long peak = status_kib(pid, "VmHWM:");
        std::printf("page bytes: %d concurrent read_file of %ld bytes, then %d get_version\n", calls, size, small);
        // The "last after" time is when the final read settled, whether it was answered or
        // refused.
        std::printf("  read_file answered %d, refused %d, the last after %.0f ms\n", done->at("ok").get<int>(),
                    done->at("refused").get<int>(), done->at("readsMs").get<double>());
        if (!done->at("reason").is_null())
            std::printf("  the first refusal: %s\n", done->at("reason").get<std::string>().c_str());
        std::printf("  get_version all answered after %.0f ms\n", done->at("smallMs").get<double>());
        std::printf("  program memory: %.1f MiB before, peak %.1f MiB\n", before / 1024.0, peak / 1024.0);
        // The closing line gives the peak as a single named figure.
        std::printf("\npage_bytes.read_file_%d_peak_mib %.1f\n", calls, peak / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_page_bytes: %s\n", e.what());
        return 1;
    }
}

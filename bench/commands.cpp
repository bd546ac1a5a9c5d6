// Page-command benchmark: many concurrent calls of one command that is
// answered from memory (`get_sync_status`) from a service page of the real
// program, beside its floor measured in the same run: a plain WebKitGTK
// program whose page makes as many message-handler round trips at once
// (bench_bridge_floor). The floor runs before and after the program; each
// side's figure is the median of its rounds. Prints figures; run by hand
// (bench/commands.sh).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.hpp"

using namespace korvo;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs the floor program; its rounds in milliseconds.
std::vector<double> floor_rounds(const std::string& program, int calls, int rounds) {
    std::string cmd = fmt::format("'{}' {} {}", program, calls, rounds);
    std::FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) throw std::runtime_error("the floor program cannot start");
    std::vector<double> ms;
    char line[128];
    while (std::fgets(line, sizeof line, out)) ms.push_back(std::strtod(line, nullptr));
    ::pclose(out);
    if (ms.size() != static_cast<std::size_t>(rounds)) throw std::runtime_error("the floor program ended early");
    return ms;
}

// The program's rounds in milliseconds, from its own service page.
std::vector<double> client_rounds(int calls, int rounds) {
    e2e::Desktop d;
    d.set_script("/login", fmt::format(R"(
      await desk.invoke('get_sync_status', {{}});
      for (let round = 0; round < {1}; ++round) {{
        const t0 = performance.now();
        const answers = await Promise.all(Array.from({{ length: {0} }}, () => desk.invoke('get_sync_status', {{}})));
        const ms = performance.now() - t0;
        if (answers.some(a => typeof a !== 'object')) throw new Error('an answer is not a status');
        await report('round' + round, ms);
      }}
      await report('done', true);
    )", calls, rounds));
    d.start();
    if (!d.report("done", 600s)) throw std::runtime_error("the program's page did not finish:\n" + d.log());
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) ms.push_back(d.report("round" + std::to_string(i), 1s).value_or(json(0)).get<double>());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 10000, rounds = 5;
    std::string floor_program;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) calls = std::stoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else if (a == "--floor" && i + 1 < argc) floor_program = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_commands --floor PROGRAM [--calls N] [--rounds N]\n");
            return 2;
        }
    }
    try {
        std::printf("page-command benchmark: %d concurrent get_sync_status calls, %d rounds each\n", calls, rounds);
        auto floor = floor_rounds(floor_program, calls, rounds);
        auto client = client_rounds(calls, rounds);
        auto more = floor_rounds(floor_program, calls, rounds);
        floor.insert(floor.end(), more.begin(), more.end());
        auto show = [](const char* who, const std::vector<double>& v) {
            std::printf("  %-28s", who);
            for (double x : v) std::printf(" %8.1f", x);
            std::printf("   median %8.1f ms\n", median(v));
        };
        show("korvo get_sync_status", client);
        show("WebKit message handler", floor);
        double k = median(client), f = median(floor);
        std::printf("\ncommands.get_sync_status_%d_ms %.1f ms %.1f %.2f\n", calls, k, f, f > 0 ? k / f : 0.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_commands: %s\n", e.what());
        return 1;
    }
}

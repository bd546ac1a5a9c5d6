// Page-command benchmark: many concurrent calls of one command that is
// answered from memory (`get_sync_status`) from a service page of the real
// program, beside two floors measured in the same run: plain WebKitGTK
// programs whose page makes as many message-handler round trips at once
// (bench_bridge_floor), one answering each message with a script run in the
// page, one replying to each message. The program and the floors run in
// sessions of a few rounds each, the floors first in every second session;
// each session gives one ratio per floor (the medians of its rounds), and
// the figures are the sessions' medians with their spread. Prints figures;
// run by hand (bench/commands.sh).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.hpp"
#include "harness.hpp"

using namespace korvo;
using namespace std::chrono_literals;

namespace {

using bench::median;

// Runs the floor program (`reply`: the one that replies to each message);
// its rounds in milliseconds.
std::vector<double> floor_rounds(const std::string& program, int calls, int rounds, bool reply) {
    std::string cmd = fmt::format("'{}' {} {}{}", program, calls, rounds, reply ? " --reply" : "");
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
    int calls = 10000, rounds = 5, sessions = 4;
    std::string floor_program;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) calls = std::stoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else if (a == "--sessions" && i + 1 < argc) sessions = std::max(1, std::stoi(argv[++i]));
        else if (a == "--floor" && i + 1 < argc) floor_program = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_commands --floor PROGRAM [--calls N] [--rounds N] [--sessions N]\n");
            return 2;
        }
    }
    try {
        std::printf("page-command benchmark: %d concurrent get_sync_status calls, %d sessions of %d rounds each\n", calls,
                    sessions, rounds);
        struct Session {
            std::vector<double> client, script, reply;
        };
        std::vector<Session> runs;
        for (int i = 0; i < sessions; ++i) {
            Session s;
            if (bench::floor_first(i)) {
                s.script = floor_rounds(floor_program, calls, rounds, false);
                s.reply = floor_rounds(floor_program, calls, rounds, true);
                s.client = client_rounds(calls, rounds);
            } else {
                s.client = client_rounds(calls, rounds);
                s.reply = floor_rounds(floor_program, calls, rounds, true);
                s.script = floor_rounds(floor_program, calls, rounds, false);
            }
            runs.push_back(s);
        }
        auto show = [](const std::string& who, const std::vector<double>& v) {
            std::printf("  %-46s", who.c_str());
            for (double x : v) std::printf(" %8.1f", x);
            std::printf("   median %8.1f ms\n", median(v));
        };
        std::vector<double> k, fs, fr, by_script, by_reply;
        for (int i = 0; i < sessions; ++i) {
            const Session& s = runs[i];
            std::string tag = fmt::format(" ({}{})", i + 1, bench::floor_first(i) ? ", floors first" : "");
            show("korvo get_sync_status" + tag, s.client);
            show("floor, answer by script" + tag, s.script);
            show("floor, reply to the message" + tag, s.reply);
            k.push_back(median(s.client));
            fs.push_back(median(s.script));
            fr.push_back(median(s.reply));
            if (fs.back() > 0) by_script.push_back(k.back() / fs.back());
            if (fr.back() > 0) by_reply.push_back(k.back() / fr.back());
        }
        std::printf("  ratio: the program's time over the floor's, per session (below 1: the program is faster)\n");
        std::printf("\ncommands.get_sync_status_%d_ms %.1f ms %.1f %.2f\n", calls, median(k), median(fs), median(by_script));
        std::printf("commands.get_sync_status_%d_ms_ratio_spread %s x - -\n", calls, bench::spread(by_script).c_str());
        std::printf("commands.get_sync_status_%d_ms_reply_floor %.1f ms %.1f %.2f\n", calls, median(k), median(fr),
                    median(by_reply));
        std::printf("commands.get_sync_status_%d_ms_reply_floor_ratio_spread %s x - -\n", calls,
                    bench::spread(by_reply).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_commands: %s\n", e.what());
        return 1;
    }
}

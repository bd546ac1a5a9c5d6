#pragma once
// The processes below one, read from /proc (Linux): for tests and benchmarks
// that look at what the program started.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvo::test {

struct ProcessFacts {
    pid_t pid = 0;
    std::string name;  // as the kernel has it, cut to 15 bytes
    double cpu_seconds = 0;  // user and system time so far
};

// `root` and every process it started, and they started, and so on.
inline std::vector<ProcessFacts> process_tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> kids;
    std::map<pid_t, ProcessFacts> facts;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        pid_t p = std::atoi(e.path().filename().c_str());
        if (p <= 0) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        // After the name: state, parent, ..., user time (12th) and system time (13th).
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; f.size() < 13 && rest >> field;) f.push_back(field);
        if (f.size() < 13) continue;
        kids[std::atoi(f[1].c_str())].push_back(p);
        facts[p] = {p, line.substr(open + 1, close - open - 1), (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick};
    }
    std::vector<ProcessFacts> out;
    if (facts.count(root)) out.push_back(facts[root]);
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t k : kids[p]) {
            out.push_back(facts[k]);
            todo.push_back(k);
        }
    }
    return out;
}

}  // namespace korvo::test

#pragma once
// The benchmark process's own memory figures, read from /proc, and those of
// a program it runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace korvo::bench {

// A "kB" field of /proc/self/status ("VmRSS:", "VmHWM:"); -1 when missing.
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Starts the peak resident size ("VmHWM:") afresh from the current one.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A program run to its end: its processor time, its own peak resident size,
// its exit code (-1 when it did not exit).
struct MeasuredRun {
    double cpu_s = 0;
    long peak_kib = 0;
    int code = -1;
};

// Runs `argv` (looked up on PATH), its output to /dev/null. Its peak is read
// from /proc as it ends, stopped there under ptrace with its memory still
// mapped: the peak wait4 reports for a child counts this process's pages
// from before the exec.
inline MeasuredRun run_measured(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    MeasuredRun r;
    if (pid < 0) return r;
    int status = 0;
    ::waitpid(pid, &status, 0);  // stopped after the exec
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    rusage u{};
    for (;;) {
        if (::wait4(pid, &status, 0, &u) < 0 || !WIFSTOPPED(status)) break;
        int signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmHWM:", 0) == 0) r.peak_kib = std::stol(line.substr(6));
        } else {
            signal = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    r.cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return r;
}

}  // namespace korvo::bench

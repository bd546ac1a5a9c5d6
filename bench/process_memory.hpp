#pragma once
// The benchmark process's own memory figures, read from /proc.
#include <cstring>
#include <fstream>
#include <string>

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

}  // namespace korvo::bench

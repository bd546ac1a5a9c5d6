#include "sync/log.hpp"

#include <cstdio>
#include <mutex>
#include <regex>

namespace korvo::sync {

namespace {
std::mutex sink_m;
LineSink& sink() {
    static LineSink s;
    return s;
}
}  // namespace

void print_line(const std::string& line) {
    std::lock_guard lk(sink_m);
    if (auto& s = sink()) {
        s(line);
        return;
    }
    std::string out = line + "\n";
    // A failed write (closed or full standard output) must not end the caller.
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    (void)std::fflush(stdout);
}

void set_line_sink(LineSink s) {
    std::lock_guard lk(sink_m);
    sink() = std::move(s);
}

std::string redact_for_log(std::string text, const std::string& token) {
    if (!token.empty()) {
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
            text.replace(at, token.size(), "[token]");
    }
    static const std::regex address_query(R"((https?://[^\s"'<>?#]*)\?[^\s"'<>#]*)", std::regex::icase);
    return std::regex_replace(text, address_query, "$1?[query]");
}

}  // namespace korvo::sync

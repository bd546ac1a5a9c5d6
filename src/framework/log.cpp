#include "framework/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace korvo::fw {

namespace {
std::shared_ptr<spdlog::logger> make_logger() {
    auto l = spdlog::stderr_color_mt("korvo");
    l->set_pattern("[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n] %v");
    l->set_level(spdlog::level::warn);
    return l;
}
}  // namespace

spdlog::logger& log() {
    static std::shared_ptr<spdlog::logger> logger = make_logger();
    return *logger;
}

void logger_init() {
    auto& l = log();
    if (const char* lvl = std::getenv("KORVO_LOG")) l.set_level(spdlog::level::from_str(lvl));
}

void fatal(std::string_view message) {
    std::fflush(stdout);
    std::string line = std::string(message) + "\n";
    (void)!::write(2, line.data(), line.size());
    _exit(101);
}

}  // namespace korvo::fw

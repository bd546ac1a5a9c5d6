#include "framework/log.hpp"

#include "platform/sys/sys.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>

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
    platform::sys::write_stderr(std::string(message) + "\n");
    platform::sys::exit_now(101);
}

}  // namespace korvo::fw
